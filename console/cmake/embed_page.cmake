# Builds the console page into one document and writes it, base64-encoded, as the constant
# EMBEDDED_HTML_B64 in a C++ source file.
#   cmake -DPAGE_DIR=<console/page> -DOUTPUT=<file.cpp> -P embed_page.cmake
# The line `<link rel="stylesheet" href="style.css">` becomes an inline <style> element and
# `<script src="app.js"></script>` an inline <script> element when those files exist, so
# the served page needs no second request.
file(READ ${PAGE_DIR}/index.html html)
if(EXISTS ${PAGE_DIR}/style.css)
  file(READ ${PAGE_DIR}/style.css css)
  string(REPLACE "<link rel=\"stylesheet\" href=\"style.css\">" "<style>\n${css}</style>" html
                 "${html}")
endif()
if(EXISTS ${PAGE_DIR}/app.js)
  file(READ ${PAGE_DIR}/app.js js)
  string(REPLACE "<script src=\"app.js\"></script>" "<script>\n${js}</script>" html "${html}")
endif()

# Encoded by coreutils' base64, then cut into string literals of 120 characters.
set(combined ${OUTPUT}.html)
file(WRITE ${combined} "${html}")
execute_process(COMMAND base64 -w 120 ${combined} OUTPUT_VARIABLE encoded RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "embed_page: base64 failed on ${combined}")
endif()
file(REMOVE ${combined})
string(STRIP "${encoded}" encoded)
string(REPLACE "\n" "\"\n    \"" encoded "${encoded}")
set(b64 "    \"${encoded}\"\n")

file(WRITE ${OUTPUT}.tmp
     "// Generated from console/page by embed_page.cmake; do not edit.\n"
     "namespace zelto::console {\n"
     "extern const char* const EMBEDDED_HTML_B64;\n"
     "const char* const EMBEDDED_HTML_B64 =\n${b64};\n"
     "}  // namespace zelto::console\n")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
