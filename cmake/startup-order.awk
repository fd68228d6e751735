# Reads `readelf -SW PROGRAM`, `nm -n -S PROGRAM` and a valgrind lackey trace of one run
# (--trace-mem=yes) and prints the symbols whose sections lld should place first, in order.

function hex(s,   n, i) {
    n = 0
    s = tolower(s)
    sub(/^0x/, "", s)
    for (i = 1; i <= length(s); i++) n = n * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
    return n
}

# The symbol whose bytes hold address a, or "": a binary search over the sorted starts.
function symbol_at(a,   lo, hi, mid) {
    if (nsym == 0 || a < start[1]) return ""
    lo = 1
    hi = nsym
    while (lo < hi) {
        mid = int((lo + hi + 1) / 2)
        if (start[mid] <= a) lo = mid
        else hi = mid - 1
    }
    return a < start[lo] + size[lo] ? lo : ""
}

# Of the names at one address, the one to give lld: a name no other symbol has, then one with
# a size (not a marker such as __preinit_array_start), then a global one.
function best_name(list,   n, f, i, score, top, best) {
    n = split(list, f, " ")
    top = -1
    for (i = 1; i <= n; i++) {
        score = (count[f[i]] == 1) * 4 + sized[f[i]] * 2 + global[f[i]]
        if (score > top) {
            top = score
            best = f[i]
        }
    }
    return best
}

# Prints a name once, and only if no other symbol has it: lld would move every section that
# holds a symbol of that name.
function place(name) {
    if (count[name] == 1 && !(name in placed)) {
        placed[name] = 1
        print name
    }
}

# The same string function for another instruction set: __memset_avx2_unaligned_erms,
# __memmove_avx_unaligned_erms and __strlen_avx2 give __memset_ISA_unaligned_erms and so on.
function variant(name, isa,   v) {
    v = name
    if (!sub(/_avx2_/, "_" isa "_", v) && !sub(/_avx_/, "_" isa "_", v)) sub(/_avx2$/, "_" isa, v)
    return v
}

# Section headers: where each output section is, and whether it holds code.
FILENAME == ARGV[1] {
    line = $0
    if (!sub(/^ *\[ *[0-9]+\] /, "", line)) next
    n = split(line, f, " ")
    if (hex(f[3]) == 0) next
    ++nsec
    section[nsec] = f[1]
    low[nsec] = hex(f[3])
    high[nsec] = low[nsec] + hex(f[5])
    code[nsec] = n >= 7 && f[7] ~ /X/
    next
}

# Symbols, sorted by address: those in code, .data.rel.ro and .bss, which are ordered.
FILENAME == ARGV[2] {
    if (NF == 4) {
        a = hex($1); sz = hex($2); type = $3; name = $4
    } else {
        a = hex($1); sz = 0; type = $2; name = $3
    }
    count[name]++
    sized[name] = sz > 0
    global[name] = type ~ /^[A-Z]$/
    if (type ~ /^[AaNnUuVv]$/) next
    group = ""
    for (i = 1; i <= nsec; i++) {
        if (a >= low[i] && a < high[i]) {
            group = code[i] ? "code" : section[i]
            # A symbol of unknown size (assembly, markers) ends with its section at the latest.
            if (sz == 0) sz = high[i] - a
            break
        }
    }
    if (group !~ /^(code|\.data\.rel\.ro|\.bss)$/) next
    if (nsym == 0 || start[nsym] != a) {
        ++nsym
        start[nsym] = a
        where[nsym] = group
    }
    if (sz > size[nsym]) size[nsym] = sz
    names_at[nsym] = names_at[nsym] " " name
    next
}

# The trace: I is an instruction run, L a load, S a store, M a load and a store.
$1 ~ /^[ILSM]$/ {
    split($2, f, ",")
    s = symbol_at(hex(f[1]))
    if (s == "") next
    if ($1 == "I") {
        if (where[s] == "code" && !(s in ran)) {
            ran[s] = 1
            ran_in_order[++nran] = s
        }
        next
    }
    if (where[s] == "code") next
    if (!(s in touched)) {
        touched[s] = 1
        read_first[s] = $1 == "L"
        touched_in_order[++ntouched] = s
    }
    if ($1 != "L" && !(s in wrote)) {
        wrote[s] = 1
        written_in_order[++nwritten] = s
    }
}

END {
    for (i = 1; i <= nsym; i++) sym[i] = best_name(names_at[i])

    # Code, as it first ran; then what valgrind cannot show: the vDSO set-up (valgrind gives
    # the program no vDSO) and the string functions a CPU with AVX-512 picks (it reports a CPU
    # without). The AVX2 ones it ran go last, off the hot pages on such a CPU.
    for (i = 1; i <= nran; i++) hot[++nhot] = sym[ran_in_order[i]]
    n = split("_dl_new_object _dl_add_to_namespace_list _dl_setup_hash _dl_lookup_symbol_x " \
              "calloc __memset_avx2_unaligned_erms pthread_mutex_lock pthread_mutex_unlock " \
              "__strcmp_avx2", vdso, " ")
    for (i = 1; i <= n; i++) hot[++nhot] = vdso[i]
    for (i = 1; i <= nhot; i++) {
        if (hot[i] ~ /_avx2?(_|$)/ && hot[i] !~ /_rtm$/) {
            place(variant(hot[i], "evex"))
            place(variant(hot[i], "avx512"))
            avx2[++navx2] = hot[i]
        } else {
            place(hot[i])
        }
    }
    for (i = 1; i <= navx2; i++) place(avx2[i])

    # .data.rel.ro: what start-up writes, on as few pages as possible, and what it writes
    # before it reads first, so that the first touch of such a page is the write.
    for (i = 1; i <= nwritten; i++) {
        s = written_in_order[i]
        if (where[s] == ".data.rel.ro" && !read_first[s]) place(sym[s])
    }
    for (i = 1; i <= nwritten; i++) {
        s = written_in_order[i]
        if (where[s] == ".data.rel.ro") place(sym[s])
    }

    # .bss: what is read before it is written first, for it then lands on the page that the
    # kernel clears at exec, which is already there; then what is written first.
    for (i = 1; i <= ntouched; i++) {
        s = touched_in_order[i]
        if (where[s] == ".bss" && read_first[s]) place(sym[s])
    }
    for (i = 1; i <= ntouched; i++) {
        s = touched_in_order[i]
        if (where[s] == ".bss") place(sym[s])
    }
}
