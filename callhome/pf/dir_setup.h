// The platform layer's directories below the tunable "wob.pf.root": the
// temporary directory and the working directory that holds the CA file and
// the mail spool files.
#pragma once

#include <string>
#include <string_view>
#include <sys/stat.h>

namespace wob::pf {

inline constexpr std::string_view kTmpDir = "/tmp/";
inline constexpr std::string_view kWorkDir = "/software/dapo/QX/";

// path (absolute) below the root tunable.
std::string rooted(std::string_view path);

// True when only we or root can change what st describes: owned by our
// effective user or root, not writable by group or others.
bool owned_safely(const struct stat &st);

// Opens the working directory (O_DIRECTORY, close-on-exec) when the root
// and each directory below it down to the working directory is a real
// directory (no symbolic link) that owned_safely accepts; -1 otherwise, with
// the first refused path in *refused when given.
int open_work_dir(std::string *refused = nullptr);

}  // namespace wob::pf

// Makes the temporary directory (01777) and the working directory with its
// parents (0755) when missing: 0, or 1 when one cannot be made.
int ch_pf_dir_setup();
