#pragma once
// The SQL scripts of the schema check, kept as data: the creation script and
// the upgrade scripts of steps 030 to 071. Their statements are part of the
// file format: the engine keeps the text of every CREATE in the file.

#include <string>
#include <vector>

namespace kavreno {

struct TSQLScriptPart {
  std::string name;
  std::vector<std::string> statements;
};

// A list of named parts. Running a script runs its part "root"; a statement
// "@Name" there runs the part Name in its place.
struct TSQLScript {
  std::vector<TSQLScriptPart> parts;

  // The statements in run order, every "@Name" replaced by that part's
  // statements. Throws std::logic_error for an unknown part.
  std::vector<std::string> Statements() const;
};

namespace dbscripts {

const TSQLScript& CreateScript();  // "root" = "@CreateSchema", "@InsertData"
const TSQLScript& UpdateVer030Script();
const TSQLScript& UpdateVer031Script();
const TSQLScript& UpdateVer040Script();  // "root" = "@UpdateSchema", "@InsertData"
const TSQLScript& UpdateVer041Script();
const TSQLScript& UpdateVer042Script();
const TSQLScript& UpdateVer050Script();
const TSQLScript& UpdateVer060Script();  // "root" = "@CheckAccountColumn", "@UpdateSchema"
const TSQLScript& UpdateVer070Script();
const TSQLScript& UpdateVer071Script();

}  // namespace dbscripts
}  // namespace kavreno
