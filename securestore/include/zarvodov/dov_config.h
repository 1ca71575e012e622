/*
 * Configuration, platform hooks and the small key-handling helpers.
 *
 * A program installs one configuration with dov_initialize; every hook it
 * leaves null is replaced by the default of <zarvodov/dov_platform.h>. The
 * configuration, the context and `active` are process-wide and unlocked:
 * a program that uses the library from several threads serialises its calls.
 */
#ifndef ZARVODOV_DOV_CONFIG_H
#define ZARVODOV_DOV_CONFIG_H

#include <zarvodov/dov_common.h>

DOV_BEGIN_DECLS

#define DOV_STORAGE_DIR_SIZE 4096
#define DOV_IDENTITY_SIZE 1024

/* Writes one debug line; the result is passed back by kro_platform_debug. */
typedef int (*dov_debug_fn)(uint32_t level, const char *format, va_list args);
/* Writes the machine's identity text into an empty buffer of DOV_IDENTITY_SIZE bytes. */
typedef uint32_t (*dov_identity_read_fn)(char *buffer);
/* The moniker for a digest word and its index, or NULL when there is none. */
typedef const char *(*dov_moniker_fn)(uint32_t word, uint32_t index);
typedef uint32_t (*dov_urandom_fn)(unsigned char *buffer, uint32_t length);
/* Creates the application's directories for its hashed directory name. */
typedef uint32_t (*dov_create_storage_fn)(const char *dir_name);
/* Reads a whole file into a new buffer that the caller frees. */
typedef uint32_t (*dov_read_file_fn)(const char *path, unsigned char **data, uint32_t *length);
/* Replaces a whole file with the buffer. */
typedef uint32_t (*dov_write_file_fn)(const char *path, const unsigned char *data, uint32_t length);
/* A new copy of the key-derivation salt (the caller frees it) and its length. */
typedef uint32_t (*dov_get_salt_fn)(unsigned char **salt, uint32_t *length);

typedef struct dov_config {
    char storage_dir[DOV_STORAGE_DIR_SIZE]; /* 2 to 4095 characters, terminated */
    dov_debug_fn debug;
    dov_identity_read_fn identity_read;
    dov_moniker_fn moniker;
    dov_urandom_fn urandom;
    dov_create_storage_fn create_storage;
    dov_read_file_fn read_file;
    dov_write_file_fn write_file;
    dov_get_salt_fn get_salt;
} dov_config;

DOV_STATIC_ASSERT(sizeof(dov_config) == DOV_STORAGE_DIR_SIZE + 8 * sizeof(void (*)(void)),
                  "dov_config: storage directory and eight hooks");
DOV_STATIC_ASSERT(offsetof(dov_config, debug) == DOV_STORAGE_DIR_SIZE, "dov_config: hooks follow the path");

/* The installed copy; NULL while no configuration is installed. */
DOV_API extern dov_config *dov_cfg;

/* Installs a copy of the configuration: 1, 259 (NULL or a bad storage
 * directory), 262 or 1806 (installed already). */
DOV_API uint32_t dov_initialize(const dov_config *config);
/* Unsets dov_cfg, wipes and frees the copy; returns 1 in every case. */
DOV_API uint32_t dov_uninitialize(void);
/* 1 when a configuration is installed, else 0. */
DOV_API int dovpi_is_initialized(void);
/* The installed storage directory; only with a configuration installed. */
DOV_API const char *dovpi_get_storage_dir(void);

/* Passes one line to the installed debug hook; 0 without one. */
DOV_API int kro_platform_debug(uint32_t level, const char *format, ...)
    DOV_PRINTF(2, 3);

/* Wipes the bytes (a wipe the compiler keeps); returns 1. */
DOV_API uint32_t dov_zeroize_buffer(void *buffer, uint32_t length);
/* Wipes length bytes of *buffer, frees it and sets *buffer to NULL; returns 1. */
DOV_API uint32_t dov_free_z(void **buffer, uint32_t length);

/* The hook callers: each calls the installed hook (1792, or NULL for the
 * moniker, without a configuration). */
DOV_API uint32_t dovpi_platform_info_read(char *buffer);
DOV_API const char *dovpi_get_moniker(uint32_t word, uint32_t index);
DOV_API uint32_t dovpi_urandom(unsigned char *buffer, uint32_t length);
DOV_API uint32_t dovpi_create_app_storage(const char *dir_name);
DOV_API uint32_t dovpi_read_enc_file(const char *path, unsigned char **data, uint32_t *length);
DOV_API uint32_t dovpi_write_enc_file(const char *path, const unsigned char *data, uint32_t length);
DOV_API uint32_t dovpi_get_salt(unsigned char **salt, uint32_t *length);

DOV_END_DECLS

#endif /* ZARVODOV_DOV_CONFIG_H */
