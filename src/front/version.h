// The release shown by the banner; the build reads the numbers from here
// for the package too, so this is the one place to change them.
#ifndef KARVEX_VERSION_H
#define KARVEX_VERSION_H

#define KARVEX_VERSION_MAJOR 1
#define KARVEX_VERSION_MINOR 0
#define KARVEX_VERSION_PATCH 0
#define KARVEX_VERSION_SUFFIX ""
#define KARVEX_VERSION_DATE "23 Dec 2026"

#endif
