// The rejected-image list (USB images that failed to boot once) and the
// timed yes/no question.
#pragma once

int rejected_list_add(const char* path);
int rejected_list_contains(const char* path);
int ask_yes_no_timed(const char* question);
