# bash completion for tolvane-convert                      -*- shell-script -*-
# The options must match --help: a test checks that every option it lists
# is offered here.

_tolvane_convert() {
    local cur prev words cword
    _init_completion || return

    case $prev in
        --to)
            # A JPEG file, or - for standard output.
            _filedir '@(jpg|jpeg|jpe)'
            [[ - == "$cur"* ]] && COMPREPLY+=(-)
            return
            ;;
        -o | --output)
            _filedir -d
            return
            ;;
        --files-from)
            _filedir
            return
            ;;
        --optimize)
            COMPREPLY=($(compgen -W '0 1' -- "$cur"))
            return
            ;;
        -q | --quality | -j | --jobs | --smoothing | --long-edge | --max-bytes)
            return
            ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '-h --help --version --to -q --quality --gray
            --optimize --smoothing -o --output -j --jobs -r --recursive
            --files-from -0 --null --skip-larger --keep-dates --long-edge
            --keep-metadata --keep-location --max-bytes --json' -- "$cur"))
        return
    fi

    # Pictures by the names a folder search takes, and folders.
    _filedir '@(jpg|jpeg|jpe|png|bmp|tif|tiff|pcx|pcd|heic|heif|avif|webp)'
} &&
    complete -F _tolvane_convert tolvane-convert
