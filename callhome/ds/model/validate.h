// The small rules that the signature parse and the runs share: variable
// names, signature ids, comparison operators and the one comparison every
// condition goes through, and the count of capturing parentheses.
// Stateless; any thread.
#pragma once

#include <stdbool.h>
#include <stdint.h>

extern "C" {

// Operator bits of a comparison; 0 asks only for a present or non-zero value.
#define DS_OPER_LT 1
#define DS_OPER_EQ 2
#define DS_OPER_GT 4

// Value types of a comparison.
#define DS_VALUE_INTEGER 0
#define DS_VALUE_STRING 1

// 0, 1018 for 16 characters or more, 1027 without the "ds_" prefix (any case).
int call_home_ds_var_name_validate(const char *name);
// The length (3 to 15) of the variable name that begins at text (just after
// a '$'), looking no further than end; 0 when there is none.
void call_home_ds_parse_var_name(const char *text, const char *end, uint32_t *len);
// 1 for 1 to 8 decimal digits, else 0.
int call_home_ds_id_validate(const char *id);
// Ors the bits of the operator text ("ge", "gt", "le", "lt", "ne" by their
// first two characters, any case; anything else is "eq") into *bits.
void ds_cmp_oper_parse(const char *text, uint32_t *bits);
const char *call_home_ds_cond_val_type2str(uint32_t bits);
// "integer", "string", else "UNKNOWN".
const char *call_home_ds_cmp_val_type2str(int32_t type);
// Whether value compares with cmp_value as the bits ask (gt: value greater).
bool call_home_ds_condition_compare(uint32_t bits, const char *cmp_value, const char *value,
                                    int32_t type);
// The smaller of the counts of unescaped '(' and ')'.
int call_home_ds_str_parenthesis_cnt_get(const char *pattern);

// The value of a signature id: its leading decimal digits among the first
// 8 characters (0 without any). Signatures are found and ordered by it.
uint32_t ds_id_value(const char *id);

}  // extern "C"
