# Writes a C++ source holding each engine library program as a string
# constant, keyed by the file's base name (the engine name).
string(REPLACE "|" ";" files "${INPUTS}")
set(body "// Generated at build time from compiler/dialects/library/*.bx.\n#include <string_view>\n#include <utility>\n\nnamespace velorin::dialects {\n\nextern const std::pair<std::string_view, std::string_view> kLibraryPrograms[];\nextern const unsigned kLibraryProgramCount;\n\nconst std::pair<std::string_view, std::string_view> kLibraryPrograms[] = {\n")
set(count 0)
list(SORT files)
foreach(f ${files})
  get_filename_component(name ${f} NAME_WE)
  file(READ ${f} content)
  # Raw string literal; the delimiter cannot occur in the programs.
  string(APPEND body "    {\"${name}\", R\"velorin_bx(${content})velorin_bx\"},\n")
  math(EXPR count "${count} + 1")
endforeach()
if(count EQUAL 0)
  string(APPEND body "    {\"\", \"\"},\n")
endif()
string(APPEND body "};\nconst unsigned kLibraryProgramCount = ${count};\n\n}  // namespace velorin::dialects\n")
file(WRITE ${OUT} "${body}")
