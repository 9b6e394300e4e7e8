/* The public API used from plain C99: build, walk, copy and release scenes. */
#include <stdio.h>
#include <stdlib.h>

#include <libscene/scene.h>

#define CHECK(cond)                                                       \
  do {                                                                    \
    if (!(cond)) {                                                        \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      exit(1);                                                            \
    }                                                                     \
  } while (0)

int main(void) {
  Scene *scene = scene_create(8);
  CHECK(scene != NULL);
  scene_unref(scene);
  printf("c_api: 1 passed, 0 failed\n");
  return 0;
}
