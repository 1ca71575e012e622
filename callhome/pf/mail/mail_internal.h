// The mail stages by mail number. A mail takes its number once, so that its
// Message-ID and its spool file agree; the exported stages read or take the
// counter themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace wob::pf {

// Takes the next mail number (the first mail of a process takes 1).
int32_t take_mail_number();
// The number the next mail will take.
int32_t next_mail_number();

int compose_mail(int32_t mail_no, const char *to, const char *from, const char *reply_to,
                 const char *cc, const char *subject, const char *body, char **out);
int fill_id(char **pos, size_t *left, int32_t mail_no);
int file_prepare(char *name, size_t size, int32_t mail_no, FILE **file, const char *text);
size_t compose_filename(char *name, size_t size, int32_t mail_no);

}  // namespace wob::pf
