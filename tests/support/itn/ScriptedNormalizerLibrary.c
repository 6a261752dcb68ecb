/* A small native normalisation library for tests, loaded into the test process on purpose.
 * It replaces whole words (runs without blanks) by the rules it holds plus a few built-in
 * number words, leaves every blank where it was, and answers null for the text "return null".
 * Its strings are allocated with a hidden header, so releasing them with anything but
 * nemo_free_string would be caught; it counts the strings not yet released.
 * Built three times: complete, without nemo_version (SCRIPTED_NO_VERSION) and without the two
 * sentence functions (SCRIPTED_NO_SENTENCE). */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#define HEADER 16
#define MAX_RULES 16
#define MAX_WORD 64

static char spokenForms[MAX_RULES][MAX_WORD];
static char writtenForms[MAX_RULES][MAX_WORD];
static uint32_t rules = 0;
static int outstanding = 0;
static char lastInput[1024];

static const char* builtIn[][2] = {{"one", "1"}, {"two", "2"}, {"twenty", "20"}, {"percent", "%"}};

static const char* replacement(const char* word, size_t length) {
  for (uint32_t i = 0; i < rules; ++i) {
    if (strlen(spokenForms[i]) == length && memcmp(spokenForms[i], word, length) == 0) return writtenForms[i];
  }
  for (size_t i = 0; i < sizeof builtIn / sizeof builtIn[0]; ++i) {
    if (strlen(builtIn[i][0]) == length && memcmp(builtIn[i][0], word, length) == 0) return builtIn[i][1];
  }
  return NULL;
}

/* `prefix` followed by the input with its words replaced. */
static char* answer(const char* prefix, const char* input) {
  strncpy(lastInput, input, sizeof lastInput - 1);
  if (strcmp(input, "return null") == 0) return NULL;
  size_t capacity = strlen(prefix) + strlen(input) * MAX_WORD + 1;
  char* block = malloc(HEADER + capacity);
  if (block == NULL) return NULL;
  char* out = block + HEADER;
  strcpy(out, prefix);
  size_t used = strlen(out);
  for (const char* p = input; *p != '\0';) {
    if (*p == ' ') {
      out[used++] = *p++;
      continue;
    }
    const char* end = p;
    while (*end != '\0' && *end != ' ') ++end;
    const char* written = replacement(p, (size_t)(end - p));
    size_t length = written ? strlen(written) : (size_t)(end - p);
    memcpy(out + used, written ? written : p, length);
    used += length;
    p = end;
  }
  out[used] = '\0';
  ++outstanding;
  return out;
}

char* nemo_normalize(const char* input) { return answer("", input); }

void nemo_free_string(char* text) {
  if (text == NULL) return;
  --outstanding;
  free(text - HEADER);
}

#ifndef SCRIPTED_NO_VERSION
const char* nemo_version(void) { return "scripted-itn 1.0"; }
#endif

#ifndef SCRIPTED_NO_SENTENCE
char* nemo_normalize_sentence(const char* input) { return answer("sentence:", input); }

char* nemo_normalize_sentence_with_max_span(const char* input, uint32_t span) {
  char prefix[32];
  prefix[0] = '\0';
  strcat(prefix, "span");
  size_t at = strlen(prefix);
  prefix[at++] = (char)('0' + span % 10);
  prefix[at++] = ':';
  prefix[at] = '\0';
  return answer(prefix, input);
}
#endif

void nemo_add_rule(const char* spoken, const char* written) {
  if (rules == MAX_RULES || strlen(spoken) >= MAX_WORD || strlen(written) >= MAX_WORD) return;
  strcpy(spokenForms[rules], spoken);
  strcpy(writtenForms[rules], written);
  ++rules;
}

int32_t nemo_remove_rule(const char* spoken) {
  for (uint32_t i = 0; i < rules; ++i) {
    if (strcmp(spokenForms[i], spoken) != 0) continue;
    for (uint32_t j = i + 1; j < rules; ++j) {
      strcpy(spokenForms[j - 1], spokenForms[j]);
      strcpy(writtenForms[j - 1], writtenForms[j]);
    }
    --rules;
    return 1;
  }
  return 0;
}

void nemo_clear_rules(void) { rules = 0; }

uint32_t nemo_rule_count(void) { return rules; }

/* For the tests only. */
int scripted_itn_outstanding(void) { return outstanding; }
const char* scripted_itn_last_input(void) { return lastInput; }
