#include "services/kept_lines.h"

#include <charconv>

#include "platform/file_exception.h"

namespace {

constexpr std::string_view kHeader = "Tarnivo kept lines 1";
constexpr std::string_view kService = "service ";
constexpr std::string_view kLine = "line ";
constexpr std::string_view kEnd = "end ";
constexpr char kDigits[] = "0123456789abcdef";

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325u;
constexpr std::uint64_t kFnvPrime = 0x100000001b3u;

std::uint64_t Hash(std::uint64_t hash, std::string_view text) {
  for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * kFnvPrime;
  return hash;
}

std::string Hex(std::uint64_t value) {
  std::string text(16, '0');
  for (int i = 15; i >= 0; --i, value >>= 4) text[static_cast<std::size_t>(i)] = kDigits[value & 15];
  return text;
}

int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Takes a decimal number and the blank after it off the front of `text`.
bool TakeNumber(std::string_view& text, std::uint64_t& value, bool blank_after) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  if (!blank_after) return true;
  if (text.empty() || text.front() != ' ') return false;
  text.remove_prefix(1);
  return true;
}

bool StartsWith(std::string_view text, std::string_view start) { return text.substr(0, start.size()) == start; }

}  // namespace

KeptLinesWriter::KeptLinesWriter(CStdioFile& out, const std::string& name) : out_(out), hash_(kFnvOffset) {
  Put(kHeader);
  Put(CStdioFile::kLineEnd);
  Put(kService);
  Put(name);
  Put(CStdioFile::kLineEnd);
}

void KeptLinesWriter::Put(std::string_view text) {
  hash_ = Hash(hash_, text);
  out_.WriteString(text);
}

void KeptLinesWriter::Add(std::uint64_t others_before, std::string_view piece, bool ends_line) {
  if (!in_line_) {
    Put(kLine);
    Put(std::to_string(others_before));
    Put(" ");
    in_line_ = true;
  }
  char hex[512];
  while (!piece.empty()) {
    const std::size_t n = std::min(piece.size(), sizeof hex / 2);
    for (std::size_t i = 0; i < n; ++i) {
      const auto c = static_cast<unsigned char>(piece[i]);
      hex[2 * i] = kDigits[c >> 4];
      hex[2 * i + 1] = kDigits[c & 15];
    }
    Put(std::string_view(hex, 2 * n));
    piece.remove_prefix(n);
  }
  if (ends_line) {
    Put(CStdioFile::kLineEnd);
    ++count_;
    in_line_ = false;
  }
}

void KeptLinesWriter::Finish() {
  const std::string trailer = std::string(kEnd) + std::to_string(count_) + " " + Hex(hash_);
  out_.WriteString(trailer);
  out_.WriteString(CStdioFile::kLineEnd);
}

KeptLinesReader::KeptLinesReader(CFile& file, const ServiceKey& key)
    : file_(file), key_(key), in_(file, kBufferSize) {}

void KeptLinesReader::Garbled(const char* why) const {
  throw CFileException(file_.path(), std::string("not a whole file of kept lines (") + why + ")");
}

bool KeptLinesReader::ReadHead(std::string_view& head) {
  if (!in_.Read(piece_)) return false;
  head = piece_.text;
  return true;
}

void KeptLinesReader::Validate() {
  in_.SeekToLine(0);
  std::uint64_t hash = kFnvOffset;
  // Each line whole, hashed as it stands, CR LF included.
  const auto hash_rest_of_line = [&] {
    for (;;) {
      hash = Hash(hash, piece_.text);
      if (piece_.ends_line) break;
      in_.Read(piece_);
    }
    if (in_.line_end() != PieceReader::LineEnd::kCrLf) Garbled("a line without its CR LF");
    hash = Hash(hash, CStdioFile::kLineEnd);
  };
  std::string_view head;
  if (!ReadHead(head) || head != kHeader || !piece_.ends_line) Garbled("no header");
  hash_rest_of_line();
  if (!ReadHead(head) || !StartsWith(head, kService) || !piece_.ends_line) Garbled("no service");
  const std::string name(head.substr(kService.size()));
  if (!IsValidServiceName(name)) Garbled("no service");
  if (key_.Classify(name) == LineKind::kOther) {
    throw CFileException(file_.path(), "holds the lines of another service, " + name);
  }
  hash_rest_of_line();
  records_start_ = in_.Position();

  std::uint64_t count = 0, last = 0;
  for (;;) {
    if (!ReadHead(head)) Garbled("no end");
    if (StartsWith(head, kEnd)) {
      std::string_view rest = head.substr(kEnd.size());
      std::uint64_t said = 0;
      if (!piece_.ends_line || !TakeNumber(rest, said, true) || said != count || rest != Hex(hash)) {
        Garbled("its end does not match its lines");
      }
      if (in_.line_end() != PieceReader::LineEnd::kCrLf || in_.Read(piece_)) Garbled("more after its end");
      break;
    }
    std::string_view rest = head;
    std::uint64_t others = 0;
    if (!StartsWith(rest, kLine)) Garbled("a line that is no record");
    rest.remove_prefix(kLine.size());
    if (!TakeNumber(rest, others, true) || others < last) Garbled("a record out of place");
    last = others;
    // The record's hex, over as many pieces as it takes.
    std::uint64_t digits = 0;
    for (;;) {
      for (const char c : rest) {
        if (Nibble(c) < 0) Garbled("a record that is not hex");
      }
      digits += rest.size();
      hash = Hash(hash, piece_.text);
      if (piece_.ends_line) break;
      in_.Read(piece_);
      rest = piece_.text;
    }
    if (digits == 0 || digits % 2 != 0) Garbled("a record that is not whole bytes");
    if (in_.line_end() != PieceReader::LineEnd::kCrLf) Garbled("a line without its CR LF");
    hash = Hash(hash, CStdioFile::kLineEnd);
    ++count;
  }
  in_.SeekToLine(records_start_);
}

bool KeptLinesReader::Next() {
  std::string_view head;
  if (!ReadHead(head) || StartsWith(head, kEnd)) return false;
  head.remove_prefix(kLine.size());
  TakeNumber(head, others_before_, true);
  data_ = head;
  return true;
}

void KeptLinesReader::CopyLineTo(CStdioFile& out) {
  char bytes[512];
  std::size_t used = 0;
  int high = -1;  // a byte's first digit, where a piece ended after it
  for (;;) {
    for (const char c : data_) {
      if (high < 0) {
        high = Nibble(c);
        continue;
      }
      bytes[used++] = static_cast<char>((high << 4) | Nibble(c));
      high = -1;
      if (used == sizeof bytes) {
        out.WriteString(std::string_view(bytes, used));
        used = 0;
      }
    }
    if (piece_.ends_line) break;
    in_.Read(piece_);
    data_ = piece_.text;
  }
  out.WriteString(std::string_view(bytes, used));
  out.WriteString(CStdioFile::kLineEnd);
}
