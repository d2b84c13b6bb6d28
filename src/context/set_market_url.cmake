# Copies the page's plugin store script with another default market address:
#   cmake -DIN=plugin-store.js -DOUT=copy.js -DURL=http://127.0.0.1:47810/plugins/ -P set_market_url.cmake
file(READ "${IN}" text)
set(pattern "const DEFAULT_MARKET = \"[^\"]*\";")
string(REGEX MATCHALL "${pattern}" found "${text}")
list(LENGTH found count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "${IN}: expected one line `const DEFAULT_MARKET = \"…\";`, found ${count}")
endif()
string(REGEX REPLACE "${pattern}" "const DEFAULT_MARKET = \"${URL}\";" text "${text}")
file(WRITE "${OUT}.tmp" "${text}")
file(RENAME "${OUT}.tmp" "${OUT}")
