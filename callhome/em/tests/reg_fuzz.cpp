// Fuzzes registration and matching with any spec and event bytes (specs
// come whole from clients and signature files): a registration is made or
// refused, matching it against the event never reads past a field, and
// removing it leaves the registry empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <qel/qel_dm.h>
#include <wob/ch_em.h>
#include <wob/ch_pf_types.h>

#include "em/lock.h"
#include "em/registry.h"
#include "em/timer.h"

extern "C" {
// No event groups: the dispatcher is not started here.
int ch_mgr_get_all_event_groups(ch_event_group **array, uint32_t *count) {
    *array = nullptr;
    *count = 0;
    return 2;
}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = [] {
        qel_dm_handle dm = 0;
        if (qel_dm_create(&dm, "fuzz EM DM", QEL_DM_FLAG_PRIVATE) != 0) std::abort();
        if (ch_em_mgr_init() != 0 || ch_em_init_timer(dm) != 0) std::abort();
        ch_em_init_database();
        // Timers armed here expire on this loop, as on "Call home EM main".
        std::thread([dm] {
            for (;;)
                if (qel_dm_wait(dm) == 0) qel_dm_dispatch(dm);
        }).detach();
        return true;
    }();
    (void)ready;
    ch_event_spec spec;
    ch_event event;
    std::memset(&spec, 0, sizeof spec);
    std::memset(&event, 0, sizeof event);
    std::memcpy(&spec, data, size < sizeof spec ? size : sizeof spec);
    if (size > sizeof spec)
        std::memcpy(&event, data + sizeof spec,
                    size - sizeof spec < sizeof event ? size - sizeof spec : sizeof event);
    ch_em_locked([&] {
        const uint32_t id = ch_em_reg_event(&spec, CH_EM_SUBSCRIBER_DS, "fuzz");
        if (ch_em_reg_entry *reg = ch_em_find_reg(id)) {
            (void)match_event(*reg, event);
            (void)ch_em_match_event_expand(&reg->spec, &event);
        }
        ch_em_unreg_event(id);
        ch_em_reg_event_info *regs = nullptr;
        uint32_t n = 0;
        if (ch_em_get_reg_events(&regs, &n) != 0 || n != 0) std::abort();
    });
    return 0;
}
