/* Start-up layout for lld, on top of its default one (every statement is an INSERT). A file
   page that a fault reads maps the 64 KiB window around it, so what a run touches is packed
   into as few windows as possible, and each written page is one that holds only what is
   written. The code itself is ordered by the symbol ordering file. */

/* The entry stubs and the IRELATIVE call stubs join the hot code, which starts a window. */
SECTIONS {
    .init : ALIGN(0x10000) { KEEP (*(SORT_NONE(.init))) }
    .fini : { KEEP (*(SORT_NONE(.fini))) }
    .iplt : { *(.iplt) }
} INSERT BEFORE .text;

/* The GOTs are written at start-up (IRELATIVE results); so is the head of .data.rel.ro, as
   ordered: one written page. */
SECTIONS {
    .got : { *(.got) }
    .got.plt : { *(.got.plt) }
} INSERT BEFORE .data.rel.ro;

/* The C library's two large read-only tables that a run never reads (the C locale's
   character classes, the floating-point constants) go after .eh_frame, so that the headers,
   the IRELATIVE relocations and the read-only data a run reads share one window. */
SECTIONS {
    .rodata.cold : { *libc.a:C-ctype.o(.rodata) *libc.a:fpioconst.o(.rodata) }
} INSERT AFTER .eh_frame;

/* lld 18 and later end the RELRO segment with zero-filled padding up to a page boundary, which
   the kernel clears at exec: a page written in every run. Padding in the file instead leaves
   that page alone, as does older lld, which pads nothing. */
SECTIONS {
    .data.rel.ro : { *(.data.rel.ro .data.rel.ro.*) . = ALIGN(0x1000); }
} INSERT AFTER .got.plt;
