// The password scrambling of the registration-info request. The backend
// decodes it, so the algorithm is fixed: each password byte becomes two hex
// digits (low then high nibble), each XORed with the digit at the same place
// of the MD5 of the salt and the account id; past the 32 digits of the key
// the nibbles pass unchanged. It hides the password from casual reading
// only, which is why the request goes to https:// destinations alone.
#pragma once

#include <cstddef>

extern "C" {

// The MD5 digest of text as 32 lowercase hex digits and a NUL.
void generate_md5_hash(const char *text, char out[33]);

// Replaces password (a char[64] field) by its scrambled form, keyed by the
// build's salt and the account id: 0, or 26 after "password too long!" for
// a password over 31 bytes, which is wiped instead. Empty stays empty.
int generate_encrypted_pwd(char *password, const char *account_id);

}  // extern "C"

namespace wob::db {

// generate_encrypted_pwd with the given 10-character salt.
int scramble_password(char *password, const char *account_id, const char *salt);

}  // namespace wob::db
