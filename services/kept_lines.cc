#include "services/kept_lines.h"

#include <charconv>
#include <stdexcept>

#include "platform/base/file_exception.h"

namespace {

constexpr std::string_view kHeader = "Tarnivo kept lines 3";
// Written by earlier versions: without what the change left, and in the
// first without the line each stood before.
constexpr std::string_view kHeaderTwo = "Tarnivo kept lines 2";
constexpr std::string_view kHeaderOne = "Tarnivo kept lines 1";
constexpr std::string_view kLeft = "left ";
constexpr std::string_view kService = "service ";
constexpr std::string_view kLine = "line ";
constexpr std::string_view kEnd = "end ";
constexpr char kDigits[] = "0123456789abcdef";

constexpr std::uint64_t kFnvOffset = LineDigest::kStart;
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

void LineDigest::Feed(std::string_view piece) { hash_ = Hash(hash_, piece); }

void ServiceLines::Feed(std::string_view piece, bool ends_line) {
  digest_ = Hash(digest_, piece);
  if (ends_line) {
    digest_ = Hash(digest_, CStdioFile::kLineEnd);
    ++count_;
  }
}

void KeptLinesWriter::Add(std::uint64_t others_before, std::optional<std::uint64_t> next, std::string_view piece,
                          bool ends_line) {
  if (!in_line_) {
    Put(kLine);
    Put(std::to_string(others_before));
    Put(" ");
    Put(next ? Hex(*next) : std::string("-"));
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

void KeptLinesWriter::Finish(const ServiceLines& left) {
  Put(kLeft);
  Put(std::to_string(left.count()));
  Put(" ");
  Put(Hex(left.digest()));
  Put(CStdioFile::kLineEnd);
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

void KeptLinesReader::HashPiece(std::string_view text) {
  hash_ = Hash(hash_, text);
  record_hash_ = Hash(record_hash_, text);
}

void KeptLinesReader::HashRestOfLine() {
  for (;;) {
    HashPiece(piece_.text);
    if (piece_.ends_line) break;
    in_.Read(piece_);
  }
  EndOfLine();
}

void KeptLinesReader::EndOfLine() {
  if (in_.line_end() != PieceReader::LineEnd::kCrLf) Garbled("a line without its CR LF");
  HashPiece(CStdioFile::kLineEnd);
}

void KeptLinesReader::Validate() {
  in_.SeekToLine(0);
  hash_ = kFnvOffset;
  records_.clear();
  left_.reset();
  std::string_view head;
  if (!ReadHead(head) || !piece_.ends_line) Garbled("no header");
  if (head == kHeader) {
    version_ = 3;
  } else if (head == kHeaderTwo) {
    version_ = 2;
  } else if (head == kHeaderOne) {
    version_ = 1;
  } else {
    Garbled("no header");
  }
  HashRestOfLine();
  if (!ReadHead(head) || !StartsWith(head, kService) || !piece_.ends_line) Garbled("no service");
  const std::string name(head.substr(kService.size()));
  if (!IsValidServiceName(name)) Garbled("no service");
  if (key_.Classify(name) == LineKind::kOther) {
    throw CFileException(file_.path(), "holds the lines of another service, " + name);
  }
  HashRestOfLine();
  for (Record record; Next(record);) {
    DecodeLine([](std::string_view) {});
    record.hash = record_hash_;
    records_.push_back(record);
  }
  validated_ = true;
}

bool KeptLinesReader::Next(Record& record) {
  record.offset = in_.Position();
  std::string_view head;
  if (!ReadHead(head)) Garbled("no end");
  record_hash_ = kFnvOffset;
  if (!validated_ && version_ >= 3 && StartsWith(head, kLeft)) {
    // What the change left, once, after the records.
    std::string_view rest = head.substr(kLeft.size());
    std::uint64_t count = 0, digest = 0;
    const auto [end, error] =
        TakeNumber(rest, count, true) && rest.size() == 16
            ? std::from_chars(rest.data(), rest.data() + rest.size(), digest, 16)
            : std::from_chars_result{rest.data(), std::errc::invalid_argument};
    if (left_.has_value() || !piece_.ends_line || error != std::errc() || end != rest.data() + rest.size() ||
        Hex(digest) != rest) {
      Garbled("what the change left is not whole");
    }
    left_.emplace(count, digest);
    HashRestOfLine();
    record.offset = in_.Position();
    if (!ReadHead(head)) Garbled("no end");
    record_hash_ = kFnvOffset;
    if (!StartsWith(head, kEnd)) Garbled("a record after what the change left");
  }
  if (!validated_ && StartsWith(head, kEnd)) {
    if (version_ >= 3 && !left_.has_value()) Garbled("no record of what the change left");
    std::string_view rest = head.substr(kEnd.size());
    std::uint64_t said = 0;
    if (!piece_.ends_line || !TakeNumber(rest, said, true) || said != records_.size() || rest != Hex(hash_)) {
      Garbled("its end does not match its lines");
    }
    if (in_.line_end() != PieceReader::LineEnd::kCrLf || in_.Read(piece_)) Garbled("more after its end");
    return false;
  }
  std::string_view rest = head;
  if (!StartsWith(rest, kLine)) Garbled("a line that is no record");
  rest.remove_prefix(kLine.size());
  const std::uint64_t last = records_.empty() || validated_ ? 0 : records_.back().others_before;
  if (!TakeNumber(rest, record.others_before, true) || record.others_before < last) Garbled("a record out of place");
  record.next.reset();
  record.last = false;
  if (version_ >= 2) {
    const std::size_t blank = rest.find(' ');
    const std::string_view next = rest.substr(0, blank);
    if (blank == std::string_view::npos) Garbled("a record out of place");
    if (next == "-") {
      record.last = true;
    } else {
      std::uint64_t value = 0;
      const auto [end, error] = std::from_chars(next.data(), next.data() + next.size(), value, 16);
      if (next.size() != 16 || error != std::errc() || end != next.data() + next.size() || Hex(value) != next) {
        Garbled("a record out of place");
      }
      record.next = value;
    }
    rest.remove_prefix(blank + 1);
  }
  HashPiece(piece_.text);
  data_ = rest;
  return true;
}

template <typename Bytes>
void KeptLinesReader::DecodeLine(Bytes bytes) {
  char decoded[512];
  std::size_t used = 0;
  std::uint64_t digits = 0;
  int high = -1;  // a byte's first digit, where a piece ended after it
  LineState state;
  const auto flush = [&] {
    const std::string_view part(decoded, used);
    key_.Feed(state, part);
    bytes(part);
    used = 0;
  };
  for (;;) {
    for (const char c : data_) {
      const int nibble = Nibble(c);
      if (nibble < 0) Garbled("a record that is not hex");
      ++digits;
      if (high < 0) {
        high = nibble;
        continue;
      }
      const char byte = static_cast<char>((high << 4) | nibble);
      high = -1;
      // One line, as the services file holds it: an LF would begin
      // another. A CR is a line's own byte there, as long as no LF follows.
      if (byte == '\n') Garbled("a record of more than one line");
      decoded[used++] = byte;
      if (used == sizeof decoded) flush();
    }
    if (piece_.ends_line) break;
    in_.Read(piece_);
    HashPiece(piece_.text);
    data_ = piece_.text;
  }
  if (digits == 0 || high >= 0) Garbled("a record that is not whole bytes");
  EndOfLine();
  flush();
  // Only the service's own lines, by the rule that takes them out.
  if (!key_.IsServices(state)) {
    Garbled("a record that is not a line of the service's");
  }
}

void KeptLinesReader::CopyLineTo(std::size_t index, CStdioFile& out) {
  if (!validated_) throw std::logic_error("kept lines read before they were validated");
  const Record& was = records_.at(index);
  in_.SeekToLine(was.offset);
  Record record;
  // The second read, for the copy: the record Validate read, or none.
  if (!Next(record) || record.others_before != was.others_before || record.next != was.next ||
      record.last != was.last) {
    Garbled("changed since it was read");
  }
  DecodeLine([&](std::string_view part) { out.WriteString(part); });
  if (record_hash_ != was.hash) Garbled("changed since it was read");
  out.WriteString(CStdioFile::kLineEnd);
}
