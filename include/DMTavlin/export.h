// Visibility of the preference library: the library builds with hidden
// default visibility and marks exactly its exported classes and functions.
#pragma once

#define DMTAVLIN_API __attribute__((visibility("default")))
#define DMTAVLIN_LOCAL __attribute__((visibility("hidden")))
