/*
 * Checks how GetServicesFilePath builds its answer from three environment variables and the names
 * found on disk. Each case puts an Environment on the stack, asks for the path while it lives, and
 * compares the result or expects a CFileException. The variables belong to the whole process, so
 * the cases rely on that scope ending before the next one sets its own.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/base/file_exception.h"
#include "services/services_file.h"
#include "test_util.h"

namespace {

// Sets or clears the variables the system directory comes from, and puts
// them back afterwards.
class Environment {
 public:
  Environment(const char* system_dir, const char* wine_prefix, const char* home) {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      // The flag keeps a variable that was unset apart from one set to the empty string, so that
      // each is put back as it was.
      saved_.push_back(value ? std::make_pair(true, std::string(value)) : std::make_pair(false, std::string()));
    }
    Set("TARNIVO_SYSTEM_DIR", system_dir);
    Set("WINEPREFIX", wine_prefix);
    Set("HOME", home);
  }
  ~Environment() {
    for (std::size_t i = 0; i < saved_.size(); ++i) {
      // saved_ was filled in the order of kNames, so one index serves both.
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
  // An empty variable counts as unset: with "" for the first, the third row's path comes from
  // "/wine". The second row's trailing slash is not doubled.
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
  // The limit is on the directory alone: 511 characters pass, although the path with its 21 more
  // is 532 long, and 512 are refused.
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

TEST(ServicesFilePath, NamesFoundWithoutRegardToCase) {
  const struct {
    std::vector<std::string> files;  // below the system directory
    std::string path;                // what is found, or "" for an error
  } cases[] = {
      {{"drivers/etc/services"}, "drivers/etc/services"},
      {{"DRIVERS/Etc/SERVICES"}, "DRIVERS/Etc/SERVICES"},
      {{"drivers/etc/Services", "drivers/etc/services"}, "drivers/etc/Services"},
      {{"drivers/etc/hosts"}, "drivers/etc/Services"},
      {{}, "drivers/etc/Services"},
      {{"drivers/etc/services", "drivers/etc/SERVICES"}, ""},
  };
  // An exact "Services" wins over other spellings, a single other spelling is taken as it stands,
  // and with none the default names are returned though nothing exists there.
  for (const auto& c : cases) {
    testing_util::TempDir dir;
    for (const std::string& file : c.files) {
      testing_util::fs::create_directories((dir.path() / file).parent_path());
      testing_util::WriteBytes(dir / file, "echo 7/tcp\n");
    }
    Environment env(dir.path().c_str(), nullptr, nullptr);
    if (c.path.empty()) {
      try {
        GetServicesFilePath();
        ADD_FAILURE() << "no error for several case variants";
      } catch (const CFileException& e) {
        // The message lists the names in byte order, capitals first, not in the order the files
        // were created.
        EXPECT_EQ(e.Message(), (dir / "drivers/etc/Services") + ": several names differ only in case: SERVICES, services");
      }
    } else {
      EXPECT_EQ(GetServicesFilePath(), dir / c.path);
    }
  }
}

}  // namespace
