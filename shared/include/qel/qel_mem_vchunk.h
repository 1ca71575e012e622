/*
 * Variable-size chunk heap: a buddy allocator with power-of-two chunk sizes
 * over one contiguous region, in process memory or in a named shared-memory
 * segment that several processes map. Every link inside the region is an
 * offset from its start, so a chunk is named across processes by its chunk
 * handle (the offset of its data) and each process turns the handle back into
 * its own address.
 *
 * Heap handles are (generation << 16) | slot, slot 0..79 of the process's
 * heap table. Results are plain errno values: 22 bad argument or mismatch
 * with an existing heap of that name, 14 a bad table entry or region, 12 no
 * table slot, no memory or a region too small for one chunk, 16 close while
 * chunks are in use, 1 a stale handle on close.
 */
#ifndef QEL_QEL_MEM_VCHUNK_H
#define QEL_QEL_MEM_VCHUNK_H

#include <qel/qel_common.h>

QEL_BEGIN_DECLS

typedef uint32_t qel_mem_vchunk_handle;

#define QEL_MEM_VCHUNK_MAGIC 0xfeedbaccu
#define QEL_MEM_VCHUNK_VERSION 1u
/* 48 channels may each hold one beside 32 of the application. */
#define QEL_MEM_VCHUNK_HEAPS 80
#define QEL_MEM_VCHUNK_HEADER_SIZE 1368u /* region header */
#define QEL_MEM_VCHUNK_CHUNK_HEADER 24u  /* in front of every chunk's data */
#define QEL_MEM_VCHUNK_NAME_MAX 63

/* Region kinds. */
#define QEL_MEM_VCHUNK_KIND_SHM 1u
#define QEL_MEM_VCHUNK_KIND_PROCESS 2u

/* Create flags. */
#define QEL_MEM_VCHUNK_ZERO 0x1u      /* zero-fill allocations */
#define QEL_MEM_VCHUNK_DELEGATE 0x2u  /* process memory only: use the process allocator */
#define QEL_MEM_VCHUNK_REFUSE 0x10000u /* region flag: allocations refused */

/* A heap in process memory. The minimum chunk size is the smallest power of
 * two >= (min_size as unsigned 16-bit) + 24. 22 for flags >= 4, size <= 1368,
 * or a null or empty name. A heap of the same name already in the table is
 * opened again (its open count grows). */
QEL_API int qel_mem_vchunk_create(const char *name, uint32_t min_size, uint32_t size,
                                  uint32_t flags, qel_mem_vchunk_handle *handle_out);
/* A heap in the shared segment name: formatted when this call creates the
 * segment, attached otherwise. A heap of that name already in the table is
 * opened again only while the name still names its segment; one whose name
 * was removed (and made again) is left to its holders. 22 for flags >= 2,
 * size <= 1368 or an empty name, or an existing heap with another minimum
 * chunk size. */
QEL_API int qel_mem_vchunk_shm_create(const char *name, uint32_t min_size, uint32_t size,
                                      uint32_t flags, qel_mem_vchunk_handle *handle_out);
/* Drops one open. The last close of a heap in process memory refuses with 16
 * while chunks are in use and then changes nothing; otherwise it frees the
 * region. The last close of a shared heap always unmaps it in this process
 * (chunks in use stay the segment's: other processes may hold them) and
 * removes the name when this process created the segment and the name still
 * names it. Then *handle_ptr is 0. 22 null pointer or slot >= 80; 1 for
 * handle 0 or a stale handle. */
QEL_API int qel_mem_vchunk_close(qel_mem_vchunk_handle *handle_ptr);
/* Removes the segment of a shared heap by name: 0 or errno. */
QEL_API int qel_mem_vchunk_destroy(const char *name);

/* The data address of a new chunk of at least length bytes, or NULL. */
QEL_API void *qel_mem_vchunk_malloc(qel_mem_vchunk_handle heap, uint32_t length);
/* 0, or 22 for anything but the data address of an allocated chunk of the
 * heap (a second free included); nothing changes then. */
QEL_API int qel_mem_vchunk_free(qel_mem_vchunk_handle heap, void *addr);

/* Chunk handle (offset of the data in the region) and back; NULL or 0 for
 * anything that is not an allocated chunk of the heap. A shared heap whose
 * header words a peer corrupted is frozen in this process (recorded once):
 * every call then refuses (NULL, 0 or 22). */
QEL_API void *qel_mem_vchunk_handle_to_addr(qel_mem_vchunk_handle heap, uint32_t chunk);
QEL_API uint32_t qel_mem_vchunk_addr_to_handle(qel_mem_vchunk_handle heap, const void *addr);

/* Statistics to standard output. */
QEL_API void qel_mem_vchunk_dump(qel_mem_vchunk_handle heap);
/* 1 for handle 0; otherwise 0 when the handle's table slot is entirely
 * empty, and 22 when it is in use or not clean, or the slot is 80 or more. */
QEL_API int qel_mem_vchunk_iszero(qel_mem_vchunk_handle heap);

QEL_END_DECLS

#endif /* QEL_QEL_MEM_VCHUNK_H */
