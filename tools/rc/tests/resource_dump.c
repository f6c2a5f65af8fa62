/* An i386 program linked with a generated resource table; it prints what the loader would see. */
#include <stdio.h>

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

int main(void) {
    unsigned long i;
    unsigned long k;
    printf("ulong %u pointer %u\n", (unsigned)sizeof(unsigned long), (unsigned)sizeof(void *));
    printf("magic %08lX count %lu\n", os2_resource_table.magic, os2_resource_table.count);
    for (i = 0; i < os2_resource_table.count; ++i) {
        const struct os2_resource_entry *e = &os2_resource_table.entries[i];
        printf("%lu %lu %lu %s", e->type, e->id, e->cb,
               ((unsigned long)e->data % 4) == 0 ? "aligned" : "misaligned");
        for (k = 0; k < e->cb; ++k) {
            printf(" %02X", e->data[k]);
        }
        printf("\n");
    }
    return 0;
}
