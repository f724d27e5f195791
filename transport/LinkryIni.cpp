/*
 * Reads single entries from INI text in the manner of the Windows profile API, and rewrites whole
 * files through IniModel. Reading is a single pass in profileLookup. Writing parses the file into
 * section and entry records, changes one entry with set and writes every record back with
 * serialize. The reader and the model share trim, sameText, forEachLine and headerName, and
 * iniEntryReadsBack relies on that sharing to test whether a section and key will be found again.
 * iniWriteEntry holds the file lock from before the read until the replacement is written.
 */
#include "LinkryIni.h"

#include "LinkryStatus.h"
#include "zvplat/files.h"

namespace linkry {

namespace {

// How long LockedFile::open may wait for the lock, in milliseconds.
constexpr int kLockWaitMs = 5000;
constexpr const char* kBlanks = " \t\r\n";

// An all-blank text gives an empty view.
std::string_view trim(std::string_view s, const char* chars = kBlanks) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

// Only ASCII letters fold, so "Key" equals "kEY", but bytes above 127 must match exactly.
bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

// Calls fn for every line of text (without its line end).
template <typename Fn>
void forEachLine(std::string_view text, Fn fn) {
  // A UTF-8 byte order mark is skipped; a carriage return left before each newline is removed
  // later by trim, and a final newline adds no empty line.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  while (!text.empty()) {
    size_t nl = text.find('\n');
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// The section a header line names: the text between the leading "[" and the
// last "]". False for a line that is no header. Reader and writer share it,
// so a section reads back as it was written.
bool headerName(std::string_view line, std::string_view& name) {
  // The name runs to the last "]", so "[a]b]" names "a]b" and "[]" names the empty section, while
  // "[a" is no header.
  if (line.empty() || line[0] != '[') return false;
  size_t close = line.rfind(']');
  if (close == 0 || close == std::string_view::npos) return false;
  name = line.substr(1, close - 1);
  return true;
}

}  // namespace

bool profileLookup(std::string_view text, std::string_view section, std::string_view key, std::string& value,
                   size_t bufSize) {
  enum { Before, Inside, After } state = Before;
  bool found = false;
  std::string_view raw;
  forEachLine(text, [&](std::string_view line) {
    // Once found, later lines are skipped, so the first matching key wins.
    if (found || state == After) return;
    line = trim(line);
    if (line.empty()) return;
    if (line[0] == '[') {
      std::string_view name;
      // A line that starts with "[" but has no closing "]" is skipped, neither header nor entry.
      if (!headerName(line, name)) return;  // not a header
      if (state == Inside) {
        state = After;  // only the first matching section is searched
        return;
      }
      if (sameText(name, section)) state = Inside;
      return;
    }
    if (state != Inside) return;
    size_t eq = line.find('=');
    // With no "=", the whole line is the key and the value is empty; comment lines are not skipped
    // here, so ";x=1" has key ";x".
    std::string_view k = trim(line.substr(0, eq));
    if (!sameText(k, key)) return;
    found = true;
    raw = eq == std::string_view::npos ? std::string_view() : trim(line.substr(eq + 1));
  });
  if (!found) return false;
  // One pair of matching quotes is removed: 'abc' gives abc, while a lone opening quote stays.
  if (raw.size() >= 2 && (raw[0] == '"' || raw[0] == '\'') && raw.back() == raw[0]) raw = raw.substr(1, raw.size() - 2);
  // A zero buffer size yields an empty value; size 3 keeps two characters of "abcd".
  size_t limit = bufSize ? bufSize - 1 : 0;
  value.assign(raw.substr(0, limit));
  return true;
}

bool profileRead(const std::string& path, std::string_view section, std::string_view key, std::string& value,
                 size_t bufSize) {
  std::string text;
  // For the caller, a read failure looks the same as a missing entry.
  if (zvplat::readFile(path, text) != 0) return false;
  return profileLookup(text, section, key, value, bufSize);
}

void IniModel::parse(std::string_view text) {
  // Only headers and key=value lines become records; comments, blank lines and lines without "="
  // are lost.
  records_.clear();
  std::string current;
  auto exists = [this](std::string_view sec, std::string_view key) {
    for (const auto& r : records_)
      if (sameText(r.section, sec) && sameText(r.key, key)) return true;
    return false;
  };
  forEachLine(text, [&](std::string_view line) {
    line = trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') return;
    if (line[0] == '[') {
      std::string_view name;
      if (!headerName(line, name)) return;  // read as no header either
      current.assign(name);
      // A repeated header, in any case, adds no second section record, but later entries carry the
      // later spelling, which serialize and set compare without case.
      if (!exists(current, "")) records_.push_back(IniRecord{"", ' ', current, "", ""});
      return;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    std::string_view key = trim(line.substr(0, eq));
    // Entries before any header get section "" and no header record; a repeated key keeps its
    // first value, as the reader does.
    if (key.empty() || exists(current, key)) return;
    records_.push_back(IniRecord{"", ' ', current, std::string(key), std::string(trim(line.substr(eq + 1)))});
  });
}

void IniModel::set(std::string_view section, std::string_view key, std::string_view value) {
  // Index of the section's first header, left at size() when the section has none.
  size_t sectionAt = records_.size();
  for (size_t i = 0; i < records_.size(); ++i) {
    IniRecord& r = records_[i];
    if (!sameText(r.section, section)) continue;
    if (r.key.empty()) {
      if (sectionAt == records_.size()) sectionAt = i;
    } else if (sameText(r.key, key)) {
      r.value.assign(value);
      return;
    }
  }
  IniRecord entry{"", ' ', std::string(section), std::string(key), std::string(value)};
  if (sectionAt < records_.size()) {
    // A new key goes straight after the section's first header: with [A] holding x, setting y
    // yields the order [A], y, x.
    records_.insert(records_.begin() + std::ptrdiff_t(sectionAt) + 1, std::move(entry));
    return;
  }
  // When neither section nor key exists, a header and the entry are appended at the end.
  records_.push_back(IniRecord{"", ' ', std::string(section), "", ""});
  records_.push_back(std::move(entry));
}

std::string IniModel::serialize() const {
  std::string out;
  std::string header;  // section of the last header written
  for (const auto& r : records_) {
    if (r.key.empty()) {
      header = r.section;
    } else if (!sameText(r.section, header)) {
      // An entry of a section whose header came twice in the file stays in
      // its own section.
      header = r.section;
      out += r.comment + r.lead + "[" + header + "]\n";
    }
    // Every record gets its empty comment and a leading blank, giving lines such as " [A]" and "
    // x=1".
    out += r.comment;
    out += r.lead;
    out += r.key.empty() ? "[" + r.section + "]" : r.key + "=" + r.value;
    out += '\n';
  }
  return out;
}

bool iniKeyStorable(std::string_view key) {
  if (key.empty() || key.find_first_of("\r\n=") != std::string_view::npos) return false;
  if (key[0] == ';' || key[0] == '#' || key[0] == '[') return false;
  // Only space and tab count as surrounding blanks here, so " k" and "k\t" are rejected.
  return trim(key, " \t") == key;
}

bool iniEntryReadsBack(std::string_view section, std::string_view key) {
  IniModel model;
  // Builds a one-entry file and reads it back with the real reader; a buffer size of 2 keeps the
  // single character.
  model.set(section, key, "v");
  std::string value;
  return profileLookup(model.serialize(), section, key, value, sizeof "v") && value == "v";
}

uint32_t iniWriteEntry(const std::string& path, std::string_view section, std::string_view key,
                       std::string_view value) {
  // The lock and the replacement act on a symbolic link's target, so the link itself stays; an
  // empty realPath result falls back to path.
  std::string target = zvplat::realPath(path);
  if (target.empty()) target = path;
  zvplat::LockedFile locked;
  if (int e = locked.open(target, kLockWaitMs)) return winErrorFromErrno(e);
  std::string text;
  // The read happens under the lock, so two writers cannot both start from the same old text and
  // lose an update.
  if (int e = locked.readAll(text)) return winErrorFromErrno(e);

  IniModel model;
  model.parse(text);
  model.set(section, key, value);
  if (int e = locked.replace(model.serialize())) return winErrorFromErrno(e);
  return kOk;
}

}  // namespace linkry
