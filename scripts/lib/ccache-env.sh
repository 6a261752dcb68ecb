# Sourced by every build script; expects `root` to be set. Lets ccache hit across clones and
# worktrees of the project: paths relative to the checkout, and the working directory left out
# of the hash of compilations with debug information (which would otherwise differ per clone).
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
