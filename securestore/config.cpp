// The installed configuration, the debug line and the hook callers.
#include "internal.h"

#include <cstdarg>
#include <new>

// Null means not installed, and the functions below test for that on each call. Otherwise it owns
// a malloc'd copy that dov_uninitialize frees.
dov_config *dov_cfg = nullptr;

extern "C" uint32_t dov_initialize(const dov_config *config) {
    if (!config) return KRO_ERROR_INVALID_PARM;
    // A second call is refused and leaves the installed configuration as it was; dov_uninitialize
    // must come first.
    if (dov_cfg) {
        DOV_ERR("Init failed, already initialized\n");
        return KRO_ERROR_ALREADY_INITIALIZED;
    }
    auto *copy = static_cast<dov_config *>(std::malloc(sizeof(dov_config)));
    if (!copy) return KRO_ERROR_RESOURCE;
    std::memcpy(copy, config, sizeof *copy);
    // Without a terminator strnlen returns 4096, which the next test refuses. Lengths 2 to 4095
    // pass, so "/" alone is too short.
    size_t len = strnlen(copy->storage_dir, sizeof copy->storage_dir);
    if (len < 2 || len >= sizeof copy->storage_dir) {
        dov::wipe(copy, sizeof *copy);
        std::free(copy);
        DOV_ERR("Init failed, invalid storage path\n");
        return KRO_ERROR_INVALID_PARM;
    }
    // Defaults are filled into the copy only, so the caller's structure keeps its null hooks.
    if (!copy->identity_read) copy->identity_read = dovpd_identity_info_read;
    if (!copy->urandom) copy->urandom = dovpd_urandom;
    if (!copy->debug) copy->debug = dovpd_debug;
    if (!copy->create_storage) copy->create_storage = dovpd_create_app_storage;
    if (!copy->read_file) copy->read_file = dovpd_read_enc_file;
    if (!copy->write_file) copy->write_file = dovpd_write_enc_file;
    if (!copy->moniker) copy->moniker = dovpi_get_default_moniker;
    if (!copy->get_salt) copy->get_salt = dovpd_get_salt;
    // Published last, once the path is checked and every hook is set, so a failed call leaves
    // dov_cfg null.
    dov_cfg = copy;
    return KRO_SUCCESS;
}

extern "C" uint32_t dov_uninitialize(void) {
    if (dov_config *copy = dov_cfg) {
        // Unset before the wipe, so dov_cfg does not point at wiped or freed memory. A repeated
        // call finds null and still returns success.
        dov_cfg = nullptr;
        dov::wipe(copy, sizeof *copy);
        std::free(copy);
    }
    return KRO_SUCCESS;
}

extern "C" int dovpi_is_initialized(void) { return dov_cfg != nullptr; }

// The pointer leads into the installed copy and is dangling after dov_uninitialize.
extern "C" const char *dovpi_get_storage_dir(void) { return dov_cfg ? dov_cfg->storage_dir : nullptr; }

extern "C" int kro_platform_debug(uint32_t level, const char *format, ...) {
    const dov_config *cfg = dov_cfg;
    // With no hook to call the line is dropped and 0 returned.
    if (!cfg || !cfg->debug || !format) return 0;
    va_list args;
    va_start(args, format);
    int rc = cfg->debug(level, format, args);
    va_end(args);
    return rc;
}

extern "C" uint32_t dovpi_platform_info_read(char *buffer) {
    // Without a configuration this fails instead of falling back to the default hook, as do the
    // callers below; dovpi_get_moniker reports it as null.
    return dov_cfg && dov_cfg->identity_read ? dov_cfg->identity_read(buffer) : KRO_ERROR_FAILURE;
}

extern "C" const char *dovpi_get_moniker(uint32_t word, uint32_t index) {
    return dov_cfg && dov_cfg->moniker ? dov_cfg->moniker(word, index) : nullptr;
}

extern "C" uint32_t dovpi_urandom(unsigned char *buffer, uint32_t length) {
    return dov_cfg && dov_cfg->urandom ? dov_cfg->urandom(buffer, length) : KRO_ERROR_FAILURE;
}

extern "C" uint32_t dovpi_create_app_storage(const char *dir_name) {
    return dov_cfg && dov_cfg->create_storage ? dov_cfg->create_storage(dir_name) : KRO_ERROR_FAILURE;
}

extern "C" uint32_t dovpi_read_enc_file(const char *path, unsigned char **data, uint32_t *length) {
    return dov_cfg && dov_cfg->read_file ? dov_cfg->read_file(path, data, length) : KRO_ERROR_FAILURE;
}

extern "C" uint32_t dovpi_write_enc_file(const char *path, const unsigned char *data, uint32_t length) {
    return dov_cfg && dov_cfg->write_file ? dov_cfg->write_file(path, data, length) : KRO_ERROR_FAILURE;
}

extern "C" uint32_t dovpi_get_salt(unsigned char **salt, uint32_t *length) {
    return dov_cfg && dov_cfg->get_salt ? dov_cfg->get_salt(salt, length) : KRO_ERROR_FAILURE;
}
