// Boost.URL is not header-only and Debian ships no compiled library of it: this is the one
// translation unit that compiles it for the whole program. Elsewhere include only its headers.
#include <boost/url/src.hpp>
