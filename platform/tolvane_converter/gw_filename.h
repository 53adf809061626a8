#pragma once

// Stand-in for the gateway's product path function.

extern "C" {

// The path of file in the product directory dir: $GWDIR/dir/file. Answers a
// string from malloc that the caller frees, or nullptr when GWDIR is unset or
// empty (no product tree) or memory runs out. Nothing is created.
char* gw_filename(const char* dir, const char* file);

}  // extern "C"
