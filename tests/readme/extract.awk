# Writes every C and C++ program of a Markdown file to its own file, with
# the output the text promises beside it:
#   awk -v out=DIR -f extract.awk README.md
# A block fenced as ```c or ```cpp becomes DIR/snippet-N.c or .cpp; a
# ```text block that follows it, before the next program, is what that
# program prints (DIR/snippet-N.expected). DIR/snippets lists the programs.
/^```(c|cpp)$/ && !inside {
    n++
    language = substr($0, 4)
    file = sprintf("%s/snippet-%d.%s", out, n, language)
    printf "" > file
    print file >> (out "/snippets")
    inside = "code"
    next
}
/^```text$/ && !inside && n > 0 && !expected[n] {
    expected[n] = 1
    file = sprintf("%s/snippet-%d.expected", out, n)
    printf "" > file
    inside = "text"
    next
}
/^```/ && inside {
    close(file)
    inside = ""
    next
}
/^```/ { skipping = !skipping; next }
inside { print > file }
