/*
 * libscene history: scene feeds recorded into an SQLite database and searched by time, place,
 * class and object, frame by frame (see doc/history.md). A library of its own,
 * libscene-history, so that libscene itself needs nothing but GLib.
 *
 * Conventions of this interface:
 * 1. A SceneHistory handle and a SceneHistoryQuery belong to their caller, who releases them
 *    with scene_history_close and scene_history_query_free (a query before its handle).
 *    Everything a SceneHistoryMatch points to belongs to its query and stays valid until the
 *    next call on that query. Strings and areas handed in stay the caller's.
 * 2. NULL is "none": every function accepts NULL handles and returns its failure value.
 * 3. Failure values: NULL for functions returning a handle, -1 for functions returning an
 *    integer (0 means success for actions). After a failure scene_history_message says why, in
 *    one line.
 * 4. Times are scene times (SCENE_PROP_TIME) from 0 to 2^63 - 1; ranges hold from and exclude
 *    to. The store fixes no unit; retention's ages are in the same unit (the tools take
 *    milliseconds since 1970). Regions are real coordinates: fixed-point values divided by
 *    2^frac_bits of their scene.
 * 5. A handle is used by one thread at a time. Any number of handles, in any processes, may read
 *    a database while its one recorder writes it.
 * 6. Nothing throws and nothing ends the process: a shortage of memory is a failure value.
 */
#ifndef LIBSCENE_HISTORY_H
#define LIBSCENE_HISTORY_H

#include <stddef.h>
#include <stdint.h>

#include "api.h"
#include "scene.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The schema version that this library writes, kept in the database's PRAGMA user_version. */
#define SCENE_HISTORY_SCHEMA_VERSION 1

typedef struct SceneHistory SceneHistory;
typedef struct SceneHistoryQuery SceneHistoryQuery;

/* How scene_history_open opens a database. */
enum {
  SCENE_HISTORY_READ = 0,  /* an existing database, only read */
  SCENE_HISTORY_RECORD = 1 /* the one recorder: created when missing, upgraded when older */
};

/* Opens the database at path. A recorder holds the lock of the side file "PATH-recorder" until
 * it is closed (or its process ends), so a second recorder on the same database is refused.
 * NULL, with the reason as one line in message (size bytes, NUL included; may be NULL), when
 * path is NULL, the file cannot be opened, is not a history database, has a newer schema than
 * SCENE_HISTORY_SCHEMA_VERSION, or another recorder holds it. */
SCENE_API SceneHistory *scene_history_open(const char *path, uint32_t mode, char *message,
                                           size_t size) SCENE_NOEXCEPT;

/* Commits the frames still waiting (a recorder's clean stop), then releases the handle: 0, or -1
 * when they could not be written (the database then holds every batch committed before). NULL
 * gives 0. */
SCENE_API int32_t scene_history_close(SceneHistory *history) SCENE_NOEXCEPT;

/* The last failure on the handle as one line without a line end; "" when there was none. Owned
 * by the handle, valid until its next call. NULL gives "no history database". */
SCENE_API const char *scene_history_message(const SceneHistory *history) SCENE_NOEXCEPT;

/* ---- Recording ------------------------------------------------------------------------------
 * Frames are written in batches: a batch opens with its first frame and is committed at the
 * first call (recording or scene_history_flush_due) that finds it batch_ms old, so at most that
 * much of a feed is lost when the process is killed or the power fails. A failed write (a full
 * disk, say) rolls the open batch back, leaves every committed batch intact and stops the
 * handle's recording: every later recording call gives -1 with the same message.
 */

typedef struct SceneHistorySettings {
  uint32_t batch_ms;  /* the longest a frame waits uncommitted, 1 to 60000; 1000 at first */
  uint64_t keep;      /* delete frames more than this older than the newest; 0 keeps them all */
  uint64_t max_bytes; /* delete the oldest frames while the data passes this; 0: no bound */
} SceneHistorySettings;

/* Replaces the recorder's settings. Retention runs with each commit and deletes at most a few
 * times the frames that the batch added, oldest first, so it never stalls the recording. 0; -1
 * when history is not a recorder, settings is NULL or batch_ms is out of range. */
SCENE_API int32_t scene_history_configure(SceneHistory *history,
                                          const SceneHistorySettings *settings) SCENE_NOEXCEPT;

/* Records the scene as a frame of source (a camera or topic name, 1 to 255 bytes), in the area
 * form with every property that all its objects hold. 0; -1 when history is not a recording
 * handle, source or scene is NULL or unfit, the time is 2^63 or more, or writing failed. */
SCENE_API int32_t scene_history_record(SceneHistory *history, const char *source,
                                       const Scene *scene) SCENE_NOEXCEPT;

/* Records the complete area at the start of the size bytes at area (as received from a ring or
 * a broker), keeping its bytes as they are. Failures as scene_history_record, and -1 when the
 * bytes hold no complete area. */
SCENE_API int32_t scene_history_record_area(SceneHistory *history, const char *source,
                                            const void *area, size_t size) SCENE_NOEXCEPT;

/* Commits the open batch now (0 when there is none). -1 when writing failed. */
SCENE_API int32_t scene_history_flush(SceneHistory *history) SCENE_NOEXCEPT;

/* Commits the open batch when it is batch_ms old; for a recorder's loop between frames. */
SCENE_API int32_t scene_history_flush_due(SceneHistory *history) SCENE_NOEXCEPT;

typedef struct SceneHistoryStats {
  uint64_t frames;        /* frames recorded through this handle */
  uint64_t objects;       /* their objects */
  uint64_t batches;       /* batches committed */
  uint64_t pending;       /* frames in the open batch */
  uint64_t deleted;       /* frames deleted by retention */
  uint64_t bytes;         /* bytes of the database in use (its free pages left out) */
  uint64_t stored_frames; /* frames the database holds */
} SceneHistoryStats;

/* Fills *stats. 0; -1 when history or stats is NULL or the database cannot be read. */
SCENE_API int32_t scene_history_stats(SceneHistory *history,
                                      SceneHistoryStats *stats) SCENE_NOEXCEPT;

/* ---- Queries --------------------------------------------------------------------------------
 * A query yields the matching frames in time order (frames of one time in the order recorded),
 * each with its matching objects. With no object filter (region, class, id) every frame in the
 * range matches, with all its objects. With one, a frame matches when one of its objects passes
 * all of them. Results are found through the indexes and streamed: the first comes without the
 * rest being looked at. An empty or inverted range is an empty answer.
 */

/* Which members of a SceneHistoryFilter apply. */
enum {
  SCENE_HISTORY_FROM = 1u,    /* time >= from */
  SCENE_HISTORY_TO = 2u,      /* time < to */
  SCENE_HISTORY_SOURCE = 4u,  /* frames of source only */
  SCENE_HISTORY_REGION = 8u,  /* objects whose box overlaps x, y, width, height (edges touching
                                 count; objects without a box never do) */
  SCENE_HISTORY_CLASS = 16u,  /* objects whose best class is class_type, likelihood at least
                                 min_likelihood */
  SCENE_HISTORY_ID = 32u,     /* the object id */
  SCENE_HISTORY_NO_AREA = 64u /* matches leave area NULL (counting, tracks) */
};

typedef struct SceneHistoryFilter {
  uint32_t fields; /* SCENE_HISTORY_* bits; 0 matches every frame */
  const char *source;
  uint64_t from;
  uint64_t to;
  double x, y, width, height;
  const char *class_type;
  float min_likelihood;
  int32_t id;
} SceneHistoryFilter;

/* A matching object of a frame. */
typedef struct SceneHistoryObject {
  int32_t id;
  int32_t has_box;        /* 1 when box holds the object's box */
  SceneBox box;           /* fixed-point, with the frame's frac_bits */
  const char *class_type; /* the best class; NULL when the object holds none */
  float likelihood;       /* of the best class; 0 without one */
} SceneHistoryObject;

/* A matching frame. */
typedef struct SceneHistoryMatch {
  int64_t frame;      /* its number in the database, increasing in the order recorded */
  const char *source; /* the source it was recorded from */
  uint64_t time;
  uint32_t frac_bits;
  const void *area; /* the frame's scene area as recorded (scene_copy_from_area_sized reads it) */
  size_t area_size;
  int32_t object_count;              /* its matching objects, in the scene's order */
  const SceneHistoryObject *objects; /* NULL when object_count is 0 */
} SceneHistoryMatch;

/* A new query over the database with the filter (copied; NULL matches every frame). NULL when
 * history is NULL or the database cannot be read; an unknown source or class gives a query
 * without matches. */
SCENE_API SceneHistoryQuery *scene_history_query(SceneHistory *history,
                                                 const SceneHistoryFilter *filter) SCENE_NOEXCEPT;

/* Fills *match with the next matching frame: 1, 0 at the end, -1 when query or match is NULL or
 * reading failed (the message is then the handle's). */
SCENE_API int32_t scene_history_next(SceneHistoryQuery *query,
                                     SceneHistoryMatch *match) SCENE_NOEXCEPT;

/* Releases the query. NULL: nothing. */
SCENE_API void scene_history_query_free(SceneHistoryQuery *query) SCENE_NOEXCEPT;

/* The time of the newest frame of source into *time: 1, 0 when the database has no frame of it,
 * -1 when an argument is NULL or the database cannot be read. For a recorder that resumes a feed
 * after a restart. */
SCENE_API int32_t scene_history_last_time(SceneHistory *history, const char *source,
                                          uint64_t *time) SCENE_NOEXCEPT;

/* The number of frames that the filter matches; -1 as scene_history_query. */
SCENE_API int64_t scene_history_count(SceneHistory *history,
                                      const SceneHistoryFilter *filter) SCENE_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* LIBSCENE_HISTORY_H */
