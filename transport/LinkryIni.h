// INI data files of the configuration values.
//
// Reading follows the Windows profile API: sections and keys match without
// regard to ASCII case, the first matching section is the one searched, the
// first matching key in it wins, blanks around keys and values are ignored and
// matching quotes around a value are removed.
//
// Writing goes through a small model of the file that is loaded, changed and
// written back whole: comments and blank lines are dropped and every line gets
// a leading blank. The write holds an exclusive lock on the file and replaces
// it by renaming a finished temporary file with the file's owner and mode, so
// concurrent writers each see the other's result and readers never see a
// half-written file. Where that cannot be done (a folder the writer may not
// write, an owner it may not give), the file is rewritten in place under the
// lock: its owner and mode never change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace linkry {

// Looks an entry up in the text of an INI file. True when found; value gets at
// most bufSize - 1 characters, as a profile read with that buffer size does.
bool profileLookup(std::string_view text, std::string_view section, std::string_view key, std::string& value,
                   size_t bufSize);
// The same on a file; a file that cannot be read holds nothing.
bool profileRead(const std::string& path, std::string_view section, std::string_view key, std::string& value,
                 size_t bufSize);

struct IniRecord {
  std::string comment;  // always empty
  char lead = ' ';      // always a blank
  std::string section;
  std::string key;  // empty for a section record
  std::string value;
};

class IniModel {
 public:
  void parse(std::string_view text);
  void set(std::string_view section, std::string_view key, std::string_view value);
  std::string serialize() const;
  const std::vector<IniRecord>& records() const { return records_; }

 private:
  std::vector<IniRecord> records_;
};

// True when a key survives a write and a read unchanged: no line breaks, no
// "=", no surrounding blanks and no leading comment or section character.
bool iniKeyStorable(std::string_view key);
// True when an entry written under section and key is found again by the
// reader (both take a section header up to its last "]").
bool iniEntryReadsBack(std::string_view section, std::string_view key);

// Sets section/key to value in an existing file. 0 or a Windows error number
// (2 when the file does not exist; it is not created).
uint32_t iniWriteEntry(const std::string& path, std::string_view section, std::string_view key,
                       std::string_view value);

}  // namespace linkry
