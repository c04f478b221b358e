// plain-loop: the baseline of the module benchmark, written on the bare libplctag C API.
//
//   plain-loop TAGS_FILE PERIOD_MS
//
// TAGS_FILE holds one tag a line: "TYPE ELEM_COUNT ELEM_SIZE ATTRIBUTES" (TYPE as the module
// names it: int32, float32, int16, boolean, ...). Each period starts plc_tag_read(tag, 0) on
// every tag, polls plc_tag_status until all are done and decodes every element with the getter
// of its type. After each period it prints "period N END_NS UPDATES ERRORS" (END_NS on
// CLOCK_MONOTONIC). SIGTERM or SIGINT ends it after the period in flight.
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "plctag/libplctag_api.h"

namespace {

enum Kind { K_BOOL, K_U8, K_I8, K_U16, K_I16, K_U32, K_I32, K_U64, K_I64, K_F32, K_F64 };

struct LoopTag {
  int32_t id;
  Kind kind;
  int count;
  int size;
};

volatile sig_atomic_t g_stop = 0;
void on_stop(int) { g_stop = 1; }

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void sleep_ns(int64_t ns) {
  if (ns <= 0) return;
  timespec ts{time_t(ns / 1000000000), long(ns % 1000000000)};
  nanosleep(&ts, nullptr);
}

bool parse_kind(const char* t, Kind* k) {
  static const struct {
    const char* name;
    Kind kind;
  } kinds[] = {{"boolean", K_BOOL}, {"uint8", K_U8},   {"int8", K_I8},     {"uint16", K_U16},
               {"int16", K_I16},    {"uint32", K_U32}, {"int32", K_I32},   {"uint64", K_U64},
               {"int64", K_I64},    {"float32", K_F32}, {"double64", K_F64}};
  for (const auto& e : kinds)
    if (strcmp(t, e.name) == 0) {
      *k = e.kind;
      return true;
    }
  return false;
}

// The sum keeps the compiler from dropping the getters.
double decode(const LoopTag& t) {
  double sum = 0;
  for (int i = 0; i < t.count; ++i) {
    const int off = i * t.size;
    switch (t.kind) {
      case K_BOOL: sum += plc_tag_get_uint8(t.id, off) != 0; break;
      case K_U8: sum += plc_tag_get_uint8(t.id, off); break;
      case K_I8: sum += plc_tag_get_int8(t.id, off); break;
      case K_U16: sum += plc_tag_get_uint16(t.id, off); break;
      case K_I16: sum += plc_tag_get_int16(t.id, off); break;
      case K_U32: sum += plc_tag_get_uint32(t.id, off); break;
      case K_I32: sum += plc_tag_get_int32(t.id, off); break;
      case K_U64: sum += double(plc_tag_get_uint64(t.id, off)); break;
      case K_I64: sum += double(plc_tag_get_int64(t.id, off)); break;
      case K_F32: sum += plc_tag_get_float32(t.id, off); break;
      case K_F64: sum += plc_tag_get_float64(t.id, off); break;
    }
  }
  return sum;
}

// Polls until every tag in `pending` is no longer PENDING; returns how many ended in an error.
// Polling restarts from the tags still pending, so a long list is walked once per pass.
int wait_all(int32_t* pending, int n) {
  int errors = 0;
  while (n > 0) {
    int left = 0;
    for (int i = 0; i < n; ++i) {
      const int st = plc_tag_status(pending[i]);
      if (st == PLCTAG_STATUS_PENDING) {
        pending[left++] = pending[i];
        continue;
      }
      if (st != PLCTAG_STATUS_OK) ++errors;
    }
    n = left;
    if (n > 0) sleep_ns(1000000);
  }
  return errors;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: plain-loop TAGS_FILE PERIOD_MS\n");
    return 2;
  }
  const int64_t period = int64_t(atoi(argv[2])) * 1000000;
  FILE* in = fopen(argv[1], "r");
  if (!in || period <= 0) {
    fprintf(stderr, "plain-loop: cannot read %s\n", argv[1]);
    return 2;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  int cap = 1024, n = 0;
  LoopTag* tags = static_cast<LoopTag*>(malloc(sizeof(LoopTag) * size_t(cap)));
  char type[32], attrs[1024];
  int count = 0, size = 0;
  while (fscanf(in, "%31s %d %d %1023s", type, &count, &size, attrs) == 4) {
    Kind k;
    if (!parse_kind(type, &k)) {
      fprintf(stderr, "plain-loop: unknown type %s\n", type);
      return 2;
    }
    if (n == cap) {
      cap *= 2;
      tags = static_cast<LoopTag*>(realloc(tags, sizeof(LoopTag) * size_t(cap)));
    }
    const int32_t id = plc_tag_create(attrs, 0);
    if (id < 0) {
      fprintf(stderr, "plain-loop: cannot create %s: %s\n", attrs, plc_tag_decode_error(id));
      return 1;
    }
    tags[n++] = LoopTag{id, k, count, size};
  }
  fclose(in);

  int32_t* pending = static_cast<int32_t*>(malloc(sizeof(int32_t) * size_t(n + 1)));
  for (int i = 0; i < n; ++i) pending[i] = tags[i].id;
  if (wait_all(pending, n) > 0) {
    fprintf(stderr, "plain-loop: a tag could not be created\n");
    return 1;
  }

  volatile double sink = 0;
  int64_t next = now_ns();
  for (long p = 0; !g_stop; ++p) {
    for (int i = 0; i < n; ++i) {
      plc_tag_read(tags[i].id, 0);
      pending[i] = tags[i].id;
    }
    const int errors = wait_all(pending, n);
    long updates = 0;
    for (int i = 0; i < n; ++i) {
      if (plc_tag_status(tags[i].id) != PLCTAG_STATUS_OK) continue;
      sink = sink + decode(tags[i]);
      updates += tags[i].count;
    }
    printf("period %ld %lld %ld %d\n", p, static_cast<long long>(now_ns()), updates, errors);
    fflush(stdout);
    // A late period starts the next at once; missed periods are not made up.
    next += period;
    const int64_t now = now_ns();
    if (next < now) next = now;
    while (!g_stop && now_ns() < next) sleep_ns(next - now_ns() < 20000000 ? next - now_ns() : 20000000);
  }
  for (int i = 0; i < n; ++i) plc_tag_destroy(tags[i].id);
  plc_tag_shutdown();
  free(pending);
  free(tags);
  return 0;
}
