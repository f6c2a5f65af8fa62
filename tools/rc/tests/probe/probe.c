/* Checks the resource table that os2_add_resources() linked into this i386 program. */
#include "include/probe.h"

#include <stdio.h>
#include <string.h>

struct os2_resource_entry {
    unsigned long type;
    unsigned long id;
    unsigned long cb;
    const unsigned char *data;
};

struct os2_resource_table {
    unsigned long magic;
    unsigned long count;
    const struct os2_resource_entry *entries;
};

extern const struct os2_resource_table os2_resource_table;

static int failures;

static const struct os2_resource_entry *find(unsigned long type, unsigned long id) {
    unsigned long i;
    for (i = 0; i < os2_resource_table.count; ++i) {
        if (os2_resource_table.entries[i].type == type && os2_resource_table.entries[i].id == id) {
            return &os2_resource_table.entries[i];
        }
    }
    return 0;
}

static void expect(unsigned long type, unsigned long id, const unsigned char *bytes,
                   unsigned long cb) {
    const struct os2_resource_entry *e = find(type, id);
    if (!e) {
        printf("missing resource %lu %lu\n", type, id);
        ++failures;
    } else if (e->cb != cb || memcmp(e->data, bytes, cb) != 0) {
        printf("resource %lu %lu differs (%lu bytes, expected %lu)\n", type, id, e->cb, cb);
        ++failures;
    }
}

int probe_check(const char *icon_file) {
    static unsigned char icon[65536];
    static const unsigned char accel[] = {0x01, 0x00, 0xB5, 0x01, 0x02,
                                          0x00, 0x22, 0x00, 0x14, 0x00};
    static const unsigned char rcdata[] = {0x34, 0x12, 'x', 0};
    unsigned char strings[2 + 16 * 2 + 5];
    unsigned long cb;
    int slot;
    FILE *f = fopen(icon_file, "rb");
    if (!f) {
        printf("cannot open %s\n", icon_file);
        return 1;
    }
    cb = (unsigned long)fread(icon, 1, sizeof icon, f);
    fclose(f);

    if (sizeof(unsigned long) != 4 || os2_resource_table.magic != 0x5232534FUL ||
        os2_resource_table.count != 4) {
        printf("bad table: magic %08lX count %lu\n", os2_resource_table.magic,
               os2_resource_table.count);
        return 1;
    }
    /* Bundle 1: code page 437, slot 0 empty, slot 1 "Probe", slots 2 to 15 empty. */
    memcpy(strings, "\xB5\x01\x01\x00\x06Probe\x00", 11);
    for (slot = 2; slot < 16; ++slot) {
        strings[11 + (slot - 2) * 2] = 1;
        strings[12 + (slot - 2) * 2] = 0;
    }
    expect(1, ID_PROBE, icon, cb);
    expect(5, 1, strings, sizeof strings);
    expect(8, ID_PROBE, accel, sizeof accel);
    expect(9, 7, rcdata, sizeof rcdata);
    return failures;
}

int main(int argc, char **argv) {
    if (argc != 2) {
        printf("usage: os2rc_probe ICON-FILE\n");
        return 2;
    }
    if (probe_check(argv[1]) != 0) {
        return 1;
    }
    printf("resource table as expected\n");
    return 0;
}
