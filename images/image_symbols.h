// The start and end symbols that the embedding assembler file gives each image.
#ifndef MORVAX_IMAGE_SYMBOLS_H
#define MORVAX_IMAGE_SYMBOLS_H

extern "C" {
extern const unsigned char firmware_image_0[], firmware_image_0_end[];
extern const unsigned char firmware_image_1[], firmware_image_1_end[];
extern const unsigned char firmware_image_2[], firmware_image_2_end[];
extern const unsigned char firmware_image_3[], firmware_image_3_end[];
extern const unsigned char firmware_image_4[], firmware_image_4_end[];
extern const unsigned char firmware_image_5[], firmware_image_5_end[];
}

#endif
