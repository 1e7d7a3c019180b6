# Generates itcl sources of typical shape: a header comment, one class with
# an inherit line, variables, a constructor and methods with bodies, then
# top-level procedures and set commands.
#   awk -v seed=1 -v files=COUNT -v dir=DIR -f script_corpus.awk
function body(n, ind,   i, r) {
    for (i = 0; i < n; i++) {
        r = int(rand() * 10)
        if (r == 0) printf "%s# %s the %s before it is used\n", ind, w(), w() > out
        else if (r == 1) printf "%sset %s [expr {$%s + %d}]\n", ind, w(), w(), int(rand()*100) > out
        else if (r == 2) printf "%sif {$%s eq \"%s\"} {\n%s    return [list $%s $%s]\n%s}\n", ind, w(), w(), ind, w(), w(), ind > out
        else if (r == 3) printf "%sforeach %s $%s {\n%s    lappend %s [string trim $%s]\n%s}\n", ind, w(), w(), ind, w(), w(), ind > out
        else if (r == 4) printf "%sputs \"%s: $%s (%s)\"\n", ind, w(), w(), w() > out
        else if (r == 5) printf "%s$this configure -%s $%s\n", ind, w(), w() > out
        else if (r == 6) printf "%scatch {%s $%s} %s\n", ind, w(), w(), w() > out
        else if (r == 7) printf "%sbind $%s <Button-1> [list %s %%W]\n", ind, w(), w() > out
        else if (r == 8) printf "%sset %s(%s) [lindex $%s %d]\n", ind, w(), w(), w(), int(rand()*5) > out
        else printf "%sincr %s\n", ind, w() > out
    }
}
function w() { return words[1 + int(rand() * nw)] }
BEGIN {
    srand(seed)
    nw = split("item list value count name widget path index entry result buffer size label text state option file line data key", words, " ")
    for (f = 0; f < files; f++) {
        out = dir "/g" f ".tcl"
        printf "# %s.tcl --\n#\n#   Widgets and helpers for the %s %s.\n#\n", w(), w(), w() > out
        cls = "C" f
        printf "itcl_class %s {\n    inherit Base%d Mixin\n", cls, f % 7 > out
        for (i = 0; i < 4; i++) printf "    public %s%d {}\n", w(), i > out
        printf "    protected %sState\n    common instances 0\n\n", w() > out
        printf "    constructor {args} {\n" > out; body(6, "        "); printf "    }\n    destructor {\n        destroy $this\n    }\n" > out
        for (m = 0; m < 24; m++) {
            printf "\n    # %s the %s\n    method %s%d {%s %s} {\n", w(), w(), w(), m, w(), w() > out
            body(8 + int(rand() * 10), "        ")
            printf "    }\n" > out
        }
        printf "}\n" > out
        for (p = 0; p < 4; p++) {
            printf "\n# %s for the %s\nproc %s_%d {%s args} {\n", w(), w(), w(), p, w() > out
            body(8 + int(rand() * 8), "    ")
            printf "}\n" > out
        }
        printf "\nset %sDefault %d\n", w(), f > out
        close(out)
    }
}
