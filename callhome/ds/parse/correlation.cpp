// How the specs of a multi event combine: the correlation entries, read
// left to right, and the occurrence count, period, delay and period start.
#include <wob/ch_trace.h>

#include <cstdlib>

#include "ds/alloc.h"
#include "ds/parse/element.h"
#include "ds/parse/handlers.h"
#include "common/cron/cron.h"

using namespace wob::ds::parse;

namespace {

// Fills the multi_spec of the current event signature from the elements of a multi event. The
// combination is kept as a queue: a correlation or an operator appends an entry, and the event tag
// that follows is written into the last one. "A and B" thus becomes an entry without operator for
// A and an AND entry for B. The other handlers store single values, where a later element replaces
// an earlier one. All of them give 1 when there is no event signature.
constexpr uint32_t kEtagMax = 31;
// The limit is inclusive: 500 is stored, 501 is refused with 1019.
constexpr uint32_t kOccursMax = 500;

// Appends an entry whose tag is still empty; on failure nothing stays queued, with 2 for no memory
// and 3 for a refused enqueue.
int append_corr(ds_event_sig_t *s, uint32_t oper) {
    auto *e = static_cast<ds_corr_entry_t *>(wob::ds::alloc_zeroed(sizeof(ds_corr_entry_t)));
    if (e == nullptr) {
        CH_TRACE(DS, TRACE, "not enough memory");
        return 2;
    }
    e->oper = oper;
    // The allocation is zeroed, so a threshold of one has to be set explicitly.
    e->threshold = 1;
    if (qel_queue_enqueue(&s->multi_spec.corr_queue, e) == nullptr) {
        CH_TRACE(DS, TRACE, "failed to enqueue correlation queue");
        std::free(e);
        return 3;
    }
    return 0;
}

// Seconds, a point and milliseconds: "2.500" is 2500 ms and "2.5" 2005.
uint32_t milliseconds(std::string_view text) {
    // Computed in 64 bits because the product can exceed 32: 3000000 seconds are 3000000000 ms,
    // more than INT32_MAX, and are held to 2147483647 below.
    int64_t ms = int64_t{decimal(text)} * 1000;
    if (const size_t point = text.find('.'); point != std::string_view::npos)
        ms += decimal(text.substr(point + 1));
    // The clamp must come before the narrowing casts, which would otherwise drop the upper bits.
    return static_cast<uint32_t>(static_cast<int32_t>(ms < INT32_MIN ? INT32_MIN : ms > INT32_MAX ? INT32_MAX : ms));
}

}  // namespace

DS_PARSE_HANDLER(ds_event_correlation_parse) {
    ds_event_sig_t *s = need_event_sig(info_of(record));
    // Starts the chain: its first operand has nothing to its left to combine with.
    return s == nullptr ? 1 : append_corr(s, DS_CORR_OPER_NONE);
}

DS_PARSE_HANDLER(ds_event_correlation_oper_parse) {
    static constexpr const char *kOpers[] = {"and", "or", "andnot"};
    ds_info_t *info = info_of(record);
    ds_event_sig_t *s = need_event_sig(info);
    if (s == nullptr) return 1;
    // A word outside the table gives a negative index and is refused before an entry is made.
    const int i = keyword_index(text_of(element), kOpers, true);
    if (i < 0) {
        CH_TRACE(DS, TRACE, "ds \"%s\" wrong correlation type", info->id);
        return 1;
    }
    // The index is added to DS_CORR_OPER_AND, so kOpers must keep the order of the enumeration:
    // "or" has index 1 and becomes DS_CORR_OPER_AND + 1.
    return append_corr(s, static_cast<uint32_t>(i) + DS_CORR_OPER_AND);
}

DS_PARSE_HANDLER(ds_event_correlation_etag_parse) {
    ds_info_t *info = info_of(record);
    ds_event_sig_t *s = need_event_sig(info);
    if (s == nullptr) return 1;
    if (element->content_length > kEtagMax) {
        CH_TRACE(DS, TRACE, "attribute length(%d) exceeds the limit(%d)", length_of(element), kEtagMax);
        return 1018;
    }
    // The tag belongs to the entry appended last, so a correlation or operator element must come
    // first. A second tag without an operator between them overwrites the first.
    auto *e = tail_of<ds_corr_entry_t>(&s->multi_spec.corr_queue);
    if (e == nullptr) {
        CH_TRACE(DS, TRACE, "ds \"%s\" empty queue", info->id);
        return 1;
    }
    copy_field(e->event_tag, text_of(element));
    return 0;
}

DS_PARSE_HANDLER(ds_multi_event_occurs_parse) {
    ds_event_sig_t *s = need_event_sig(info_of(record));
    if (s == nullptr) return 1;
    // Converted to unsigned before the comparison, so a negative number would turn into a huge one
    // and fail the single upper check. Zero passes.
    const auto occurs = static_cast<uint32_t>(decimal(text_of(element)));
    if (occurs > kOccursMax) {
        CH_TRACE(DS, TRACE, "exceeds the occurs limit, %d", static_cast<int>(occurs));
        return 1019;
    }
    s->multi_spec.occurs = occurs;
    return 0;
}

DS_PARSE_HANDLER(ds_multi_event_period_parse) {
    ds_event_sig_t *s = need_event_sig(info_of(record));
    if (s == nullptr) return 1;
    // Stored in milliseconds, although the document gives seconds.
    s->multi_spec.period = milliseconds(text_of(element));
    return 0;
}

DS_PARSE_HANDLER(ds_multi_event_delay_parse) {
    ds_event_sig_t *s = need_event_sig(info_of(record));
    if (s == nullptr) return 1;
    s->multi_spec.delay = milliseconds(text_of(element));
    return 0;
}

DS_PARSE_HANDLER(ds_multi_event_period_start_parse) {
    ds_event_sig_t *s = need_event_sig(info_of(record));
    if (s == nullptr) return 1;
    // A reference to the array, not a pointer, so that sizeof below is the size of the field.
    char(&start)[sizeof s->multi_spec.period_start] = s->multi_spec.period_start;
    // Equality is refused too, which leaves one byte for the terminating null.
    if (element->content_length >= sizeof start) {
        CH_TRACE(DS, TRACE, "period string is too long, %d", length_of(element));
        return 1018;
    }
    copy_field(start, text_of(element));
    // The check reads the stored field, so the text is copied before it is known to be valid.
    if (const uint32_t rc = ch_verify_cron_str(start); rc != 0) {
        CH_TRACE(DS, TRACE, "invalid cron string, rc %d", static_cast<int>(rc));
        // Empties the field again so that a refused cron string does not stay in the signature.
        start[0] = '\0';
        return static_cast<int>(rc);
    }
    return 0;
}
