// USB boot media, the rejected-image list and the timed yes/no question.
#pragma once

int usb_wait_for_mount();
int usb_install_boot_image();
int usb_find_images();

int rejected_list_add(const char* path);
int rejected_list_contains(const char* path);
int ask_yes_no_timed(const char* question);
