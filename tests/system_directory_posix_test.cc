#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/file_exception.h"
#include "services/services_file.h"

namespace {

// Sets or clears the variables the system directory comes from, and puts
// them back afterwards.
class Environment {
 public:
  Environment(const char* system_dir, const char* wine_prefix, const char* home) {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      saved_.push_back(value ? std::make_pair(true, std::string(value)) : std::make_pair(false, std::string()));
    }
    Set("TARNIVO_SYSTEM_DIR", system_dir);
    Set("WINEPREFIX", wine_prefix);
    Set("HOME", home);
  }
  ~Environment() {
    for (std::size_t i = 0; i < saved_.size(); ++i) {
      Set(kNames[i], saved_[i].first ? saved_[i].second.c_str() : nullptr);
    }
  }

 private:
  static void Set(const char* name, const char* value) {
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  static constexpr const char* kNames[] = {"TARNIVO_SYSTEM_DIR", "WINEPREFIX", "HOME"};
  std::vector<std::pair<bool, std::string>> saved_;
};

TEST(ServicesFilePath, FromTheFirstSourceThatIsSet) {
  const struct {
    const char* system_dir;
    const char* wine_prefix;
    const char* home;
    const char* path;
  } cases[] = {
      {"/sys32", "/wine", "/home/u", "/sys32/drivers/etc/Services"},
      {"/sys32/", nullptr, nullptr, "/sys32/drivers/etc/Services"},
      {"", "/wine", "/home/u", "/wine/drive_c/windows/system32/drivers/etc/Services"},
      {nullptr, "", "/home/u", "/home/u/.wine/drive_c/windows/system32/drivers/etc/Services"},
  };
  for (const auto& c : cases) {
    Environment env(c.system_dir, c.wine_prefix, c.home);
    EXPECT_EQ(GetServicesFilePath(), c.path);
  }
}

TEST(ServicesFilePath, UnobtainableDirectoryFails) {
  {
    Environment env(nullptr, nullptr, nullptr);
    EXPECT_THROW(GetServicesFilePath(), CFileException);
  }
  const std::string fits(511, 'd'), too_long(512, 'd');
  {
    Environment env(fits.c_str(), nullptr, nullptr);
    EXPECT_EQ(GetServicesFilePath(), fits + "/drivers/etc/Services");
  }
  {
    Environment env(too_long.c_str(), nullptr, nullptr);
    EXPECT_THROW(GetServicesFilePath(), CFileException);
  }
}

}  // namespace
