/*
 * Trust-pool library: the store of CA bundles the platform trusts. Every
 * call returns 0 on success and non-zero on failure; all are thread-safe.
 */
#ifndef TP_TP_API_H
#define TP_TP_API_H

#ifndef TP_API
#define TP_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Makes the store directory when missing. */
TP_API int tp_api_init(void);
/* Fetches a fresh trust bundle. */
TP_API int tp_api_auto_download(void);
/* Copies a regular file of at most 1 MiB holding only PEM certificates
 * into the store under its base name (mode 0644, replaced atomically). */
TP_API int tp_api_private_bundle_import(const char *path);
/* Removes the bundle of that plain name (no '/', not "", "." or ".."); a
 * symbolic link in the store is removed itself, never followed. */
TP_API int tp_api_private_bundle_remove(const char *name);

#ifdef __cplusplus
}
#endif

#endif /* TP_TP_API_H */
