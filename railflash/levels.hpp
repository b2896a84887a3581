#pragma once

// Log levels of railflash's lines (syslog numbering).

namespace rf
{

inline constexpr unsigned lvlCrit = 2;
inline constexpr unsigned lvlErr = 3;
inline constexpr unsigned lvlWarn = 4;
inline constexpr unsigned lvlInfo = 6;

} // namespace rf
