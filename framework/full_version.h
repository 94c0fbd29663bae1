#pragma once
// Four-part version texts such as "2.1.0.45".

#include <string>

// Splits text at its dots: major_minor receives the first two pieces joined by "." ("2.1"),
// patch the third and build the fourth; missing pieces are empty ("2" gives "2.", "", ""),
// pieces beyond the fourth are ignored. 0, or 1 when the split fails (out of memory); the
// results are then unspecified.
int split_full_version(const std::string& text, std::string& major_minor, std::string& patch,
                       std::string& build);
