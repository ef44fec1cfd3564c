# Writes OUT, a C++ file defining tidelark::http::pageHtml as the bytes of IN.
file(READ "${IN}" content)
file(WRITE "${OUT}" "// Made from page.html by embed.cmake.\n#include \"http/page.h\"\n\nnamespace tidelark::http {\n\nconst std::string_view pageHtml = R\"tidelarkpage(${content})tidelarkpage\";\n\n} // namespace tidelark::http\n")
