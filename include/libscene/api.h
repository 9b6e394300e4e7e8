/* libscene: the export and linkage macros shared by the public headers. */
#ifndef LIBSCENE_API_H
#define LIBSCENE_API_H

/* The library is built with hidden visibility; SCENE_API marks the functions it exports. */
#if defined(__GNUC__) || defined(__clang__)
#define SCENE_API __attribute__((visibility("default")))
#else
#define SCENE_API
#endif

/* C++ callers see every function as noexcept: nothing ever throws across this interface. */
#ifdef __cplusplus
#define SCENE_NOEXCEPT noexcept
#else
#define SCENE_NOEXCEPT
#endif

#endif /* LIBSCENE_API_H */
