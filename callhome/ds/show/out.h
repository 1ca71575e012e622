// The caller's growable buffer as one value, for the show texts. A failed
// growth is not reported: the buffer keeps the text up to it and the show
// goes on, so what a reader gets is a cut text, never a broken one.
#pragma once

#include <stdint.h>

#include <qel/qel_queue.h>
#include <wob/ch_output_buffer.h>

#include "ds/vars/vars.h"

namespace wob::ds::show {

struct Out {
    char **text;
    ch_output_buffer *ob;

    // Plain text: a '%' in it is printed as it is.
    void put(const char *s) const { ch_concat_string_to_buffer(text, ob, s); }
    // Four blanks per step.
    void indent(uint32_t steps) const {
        for (uint32_t i = 0; i < steps; ++i) put("    ");
    }
    // A "label: value" line, the label in 16 columns, after steps.
    void field(uint32_t steps, const char *label, const char *value) const {
        indent(steps);
        ch_add_printf_to_buffer(text, ob, "%-16s: %s\n", label, value);
    }
};

// Formatted text into an Out (the format is checked like printf's).
#define DS_SHOW(o, ...) ch_add_printf_to_buffer((o).text, (o).ob, __VA_ARGS__)

inline const char *or_empty(const char *s) { return s != nullptr ? s : ""; }
// A text as written in the file and as expanded; "" for none.
inline const char *written(const ds_tag_var_t *t) { return t != nullptr ? or_empty(t->written) : ""; }
inline const char *expanded(const ds_tag_var_t *t) { return t != nullptr ? or_empty(t->expanded) : ""; }

// Lists the shows only read.
inline int queue_size(const qel_queue *q) { return qel_queue_size(const_cast<qel_queue *>(q)); }
inline bool queue_empty(const qel_queue *q) { return qel_queue_peek_head(const_cast<qel_queue *>(q)) == nullptr; }

}  // namespace wob::ds::show
