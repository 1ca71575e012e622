// Which outside patterns the service lets near the platform's regular-
// expression engine. Its matcher has no limit of its own: a back-reference
// makes matching exponential in the line, and bounded repeats are expanded
// into copies (nested ones multiply), so a short pattern could hold a lock
// for seconds or take gigabytes ("x+" is compiled as "xx*" too, so stacked
// repetitions double it each). A pattern is admitted when it has no
// back-reference, no repeat count above 255, no repetition nested in a
// repeated group (or stacked on one) whose copies multiply above 16, and its
// repeats add no more than 255 copies of what they repeat; any admitted
// pattern matches a 256-byte line well within a millisecond.
#pragma once

namespace wob::common {

// Why pattern is refused, or null when it is admitted (it may still not
// compile: that is the engine's to say).
const char *regex_refusal(const char *pattern);

// 0 when admitted; else 24 (the result of a bad pattern) after the ERROR
// line "Regex pattern \"%s\" refused: <why>".
int admit_regex(const char *pattern);

// 0 when pattern is admitted and compiles; else 24 (traced). A refused
// pattern is never handed to the engine.
int verify_admitted_pattern(const char *pattern);

}  // namespace wob::common
