// The rescue menu on the serial console.
#pragma once

int rescue_menu();
