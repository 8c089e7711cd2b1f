#pragma once

#include <string>

namespace kestrovane::test {

// Published capability string of a Lenovo P44w-10 (398 bytes, 13 fragments of at most 32).
inline const std::string kLenovoCapabilities =
    "(prot(monitor)type(lcd)model(P44w-10)cmds(01 02 03 07 0C E3 F3)vcp(02 04 05 08 10 12 14(01 05 06 08 0B 0C 0D) "
    "16 18 1A 52 60( 0F 11 12 13 14) 86(01 02 05 0B 0F 10) 95 96 A4 A5 AC AE B2 B6 C6 C8 C9 CC(02 03 04 05 06 09 0A "
    "0D) D6(01 04 05) DC(00 01 06 03 05 ) DF E0(00 01 02) EA(00 01) EC(00 01) ED(00 01) EF(00 01) F0(01 02 03 05 06) "
    "F1(01 0C 0D) F2(00 01) F4 F5(00 01 02) FD)mccs_ver(2.2)mswhql(1))";

}  // namespace kestrovane::test
