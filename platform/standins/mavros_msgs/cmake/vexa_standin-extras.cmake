# Marks these definitions as vexa's stand-in wherever they are built or installed, so that
# scripts/build.sh never takes a workspace holding them for a real mavros_msgs.
set(mavros_msgs_VEXA_STANDIN TRUE)
