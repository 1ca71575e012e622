// Card identity of the modules an event's location names.
#include <wob/ch_pf_ops.h>
#include <wob/ch_string.h>
#include <wob/ch_trace.h>

#include <cstdlib>
#include <cstring>

#include "collect.h"

namespace {

// Attaches card data to the notify info according to the event's location, asking the platform for
// one module or for all of them. Either way info ends up with a heap array and its matching count,
// or with neither set by the failed lookup.
void collect_event_msg_all_card(ch_notify_info *info) {
    int count = 0;
    ch_pf_card_info *cards = nullptr;
    ch_pf_get_all_module_info(&count, &cards);
    if (count > 0 && cards != nullptr) {
        info->card_count = static_cast<uint32_t>(count);
        info->cards = cards;
        return;
    }
    // Covers an array that came back with a zero count; a null pointer is fine here too.
    std::free(cards);
    CH_TRACE(NOTIFY, TRACE, "No card info for all modules.");
}

void collect_event_msg_one_card(ch_notify_info *info, const char *location) {
    auto *card = static_cast<ch_pf_card_info *>(std::calloc(1, sizeof(ch_pf_card_info)));
    if (card == nullptr) {
        CH_TRACE(NOTIFY, ERROR, "Calloc error for card info.");
        return;
    }
    info->cards = card;
    info->card_count = 1;
    if (ch_pf_get_module_info(location, &card->info) != 0) {
        CH_TRACE(NOTIFY, ERROR, "cant find such module, location %s", location);
        // The card was already hung on info, so pointer and count are reset along with the free;
        // otherwise info would keep a dangling pointer.
        std::free(card);
        info->cards = nullptr;
        info->card_count = 0;
        return;
    }
    safe_strncpy(card->location, location, sizeof card->location - 1);
}

}  // namespace

void ch_collect_event_msg_cards(ch_notify_info *info) {
    char location[sizeof info->event.location];
    safe_strncpy(location, info->event.location, sizeof location - 1);
    if (location[0] == '\0') {
        CH_TRACE(NOTIFY, TRACE, "No card info to collect.");
    } else if (std::strcmp(location, "ALL") == 0) {
        collect_event_msg_all_card(info);
    } else {
        collect_event_msg_one_card(info, location);
    }
}
