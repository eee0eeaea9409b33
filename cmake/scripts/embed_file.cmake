# Writes a C source holding the bytes of IN as `const char SYM[]` and its size.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}" "/* generated from ${IN} */\nconst char ${SYM}[] = {\n${bytes}0x00};\nconst unsigned long ${SYM}_size = ${size}UL;\n")
