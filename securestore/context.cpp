// The one context of the process and its cookie.
#include "internal.h"

#include <openssl/rand.h>

int32_t active = 0;

namespace {

int32_t last_cookie = 0;

// A cookie from the cryptographic generator: never 0 (a dead context) and
// never the previous one, so that a session of a deleted context stays dead.
bool draw_cookie(int32_t &cookie) {
    for (int tries = 0; tries < 16; ++tries) {
        uint32_t r = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char *>(&r), sizeof r) != 1) return false;
        auto c = static_cast<int32_t>(r);
        if (c != 0 && c != last_cookie) {
            cookie = last_cookie = c;
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" uint32_t dovpi_init_context(dov_context **context, const char *app_name, void *user_data) {
    if (!context || !app_name) return DOV_BAD_PARM();
    *context = nullptr;
    if (active != 0) return KRO_ERROR_ALREADY_EXISTS;
    auto *ctx = static_cast<dov_context *>(std::calloc(1, sizeof(dov_context)));
    if (!ctx) return KRO_ERROR_RESOURCE;
    std::memcpy(ctx->app_name, app_name, dov::bounded(app_name, sizeof ctx->app_name - 1).size());
    if (!draw_cookie(ctx->cookie)) {
        std::free(ctx);
        DOV_ERR("Error geting RAND_bytes\n");
        return KRO_ERROR_FAILURE;
    }
    ctx->user_data = user_data;
    active = ctx->cookie;
    *context = ctx;
    return KRO_SUCCESS;
}

extern "C" uint32_t dovpi_delete_context(dov_context **context) {
    if (!context || !*context) return DOV_BAD_PARM();
    dov_context *ctx = *context;
    // A session still open is detached: it is refused from now on and its
    // logout touches no freed context.
    if (ctx->session) ctx->session->context = nullptr;
    dov::wipe(ctx->app_name, sizeof ctx->app_name);
    ctx->cookie = 0;
    std::free(ctx);
    *context = nullptr;
    active = 0;
    return KRO_SUCCESS;
}

extern "C" uint32_t dovpi_get_kros_caps(dov_context *context, dov_caps **caps) {
    if (!context || !caps) {
        DOV_ERR("Bad parms!\n");
        return KRO_ERROR_INVALID_PARM;
    }
    *caps = static_cast<dov_caps *>(std::malloc(sizeof(dov_caps)));
    if (!*caps) return KRO_ERROR_RESOURCE;
    **caps = dov_caps{{0, 0, 2}};
    return KRO_SUCCESS;
}
