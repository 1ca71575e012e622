// The client calls: each checks that a configuration is installed and forwards.
#include "internal.h"

// Gates the client entry points on dov_cfg: while it is null a call ends with
// KRO_ERROR_NOT_INITIALIZED, or with null or no action where no status is returned. Otherwise the
// arguments go unchanged to the dovpi_ function of the same suffix, and its result comes back as
// it is. The macro's args must repeat the names in params in the order that function takes them.
#define KROC_FORWARD(name, params, args)                                    \
    extern "C" uint32_t kroc_##name params {                                \
        return dov_cfg ? dovpi_##name args : KRO_ERROR_NOT_INITIALIZED;     \
    }

KROC_FORWARD(init_context, (dov_context **c, const char *app, void *user), (c, app, user))
KROC_FORWARD(delete_context, (dov_context **c), (c))
KROC_FORWARD(get_kros_caps, (dov_context *c, dov_caps **caps), (c, caps))
KROC_FORWARD(app_login, (dov_context *c, void *r, const dov_credential *cred, dov_session **s), (c, r, cred, s))
KROC_FORWARD(app_logout, (dov_session **s), (s))
KROC_FORWARD(so_create, (dov_session *s, const dov_object_attr *a), (s, a))
KROC_FORWARD(so_get_attr, (dov_session *s, void *r, const char *n, dov_object_attr **a), (s, r, n, a))
KROC_FORWARD(so_read, (dov_session *s, void *r, const char *n, unsigned char **d, uint32_t *l), (s, r, n, d, l))
KROC_FORWARD(so_write, (dov_session *s, void *r, const char *n, const unsigned char *d, uint32_t l),
             (s, r, n, d, l))
KROC_FORWARD(so_set_attr, (dov_session *s, const char *n, const dov_object_attr *a), (s, n, a))
KROC_FORWARD(so_delete, (dov_session *s, void *r, const char *n), (s, r, n))
KROC_FORWARD(so_list, (dov_session *s, dov_object_list **l, uint16_t *k), (s, l, k))
KROC_FORWARD(get_platform_id, (dov_session *s, char **id), (s, id))

extern "C" dov_object_attr *kroc_enumerate_object_attr(dov_object_list *list, uint32_t index) {
    // Null also stands for index 0 and for an index past the end, so a caller cannot tell these
    // apart.
    return dov_cfg ? dovpi_enumerate_object_attr(list, index) : nullptr;
}

extern "C" void kroc_so_list_context_free(dov_object_list **list) {
    if (dov_cfg) dovpi_so_list_context_free(list);
}
