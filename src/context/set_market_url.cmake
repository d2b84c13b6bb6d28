# Copies the page's plugin store script with another default market address:
#   cmake -DIN=plugin-store.js -DOUT=copy.js -DURL=http://127.0.0.1:47810/plugins/ -P set_market_url.cmake
# A script run with -P starts with no policies set; it takes those of the project's CMake version.
cmake_minimum_required(VERSION 3.25)
file(READ "${IN}" text)
# Counted without the line's closing ";", which a CMake list would take for a separator.
set(declaration "const DEFAULT_MARKET = \"[^\"]*\"")
string(REGEX MATCHALL "${declaration}" found "${text}")
list(LENGTH found count)
string(REGEX REPLACE "${declaration};" "const DEFAULT_MARKET = \"${URL}\";" changed "${text}")
if(NOT count EQUAL 1 OR changed STREQUAL text)
  message(FATAL_ERROR "${IN}: expected one line `const DEFAULT_MARKET = \"…\";`, found ${count}")
endif()
file(WRITE "${OUT}.tmp" "${changed}")
file(RENAME "${OUT}.tmp" "${OUT}")
