// The event manager's callbacks reach the signature engine; the database's
// tests publish no event for it, so these do nothing.
#include <wob/ch_ds.h>

void ch_ds_handle_event(ch_em_event_cb_info *) {}
void ch_ds_start_periodic_update(void) {}
