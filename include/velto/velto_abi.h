/*
 * The one boundary between the editor (host) and a native script library
 * (plug-in). Both sides include this header and nothing else of each other:
 * the host hands the plug-in a table of functions at load, the plug-in
 * exports three entry points and a fourth, optional, that names its version.
 * No symbol of the host is resolved at link time.
 *
 * Ownership, unless a function says otherwise:
 * - a `velto_value *` returned by the host belongs to the caller, who gives
 *   it back with `value_destroy`;
 * - a `const velto_value *` argument is borrowed for the duration of the call
 *   and copied by the callee if it keeps it;
 * - memory from `alloc` is released with `free`, by whichever side holds it.
 */
#ifndef VELTO_ABI_H
#define VELTO_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Raised on any change of a table's layout or of a function's contract. */
#define VELTO_ABI_VERSION 1u

/* A host value: nil, bool, integer, real, string, array or dictionary. */
typedef struct velto_value velto_value;

typedef enum velto_value_type {
    VELTO_TYPE_NIL = 0,
    VELTO_TYPE_BOOL = 1,
    VELTO_TYPE_INT = 2,
    VELTO_TYPE_REAL = 3,
    VELTO_TYPE_STRING = 4,
    VELTO_TYPE_ARRAY = 5,
    VELTO_TYPE_DICTIONARY = 6
} velto_value_type;

/* The change of a status file. The builders take change types and areas as
   int64_t, so these name numbers without changing the table. */
typedef enum velto_change_type {
    VELTO_CHANGE_TYPE_NEW = 0,
    VELTO_CHANGE_TYPE_MODIFIED = 1,
    VELTO_CHANGE_TYPE_RENAMED = 2,
    VELTO_CHANGE_TYPE_DELETED = 3,
    VELTO_CHANGE_TYPE_TYPECHANGE = 4,
    VELTO_CHANGE_TYPE_UNMERGED = 5
} velto_change_type;

/* Where a change lies: in a commit, the index or the working tree. */
typedef enum velto_tree_area {
    VELTO_TREE_AREA_COMMIT = 0,
    VELTO_TREE_AREA_STAGED = 1,
    VELTO_TREE_AREA_UNSTAGED = 2
} velto_tree_area;

typedef enum velto_method_rpc_mode {
    VELTO_METHOD_RPC_MODE_DISABLED = 0,
    VELTO_METHOD_RPC_MODE_REMOTE = 1,
    VELTO_METHOD_RPC_MODE_MASTER = 2,
    VELTO_METHOD_RPC_MODE_PUPPET = 3
} velto_method_rpc_mode;

/* A script object's host-side object, opaque to the plug-in. */
typedef struct velto_object velto_object;

/* A host file object, made by `file_new`, released by `file_free`. */
typedef struct velto_file velto_file;

enum { VELTO_FILE_READ = 1, VELTO_FILE_WRITE = 2 };

/*
 * Called by the host for a registered method. `method_data` is the record
 * given at registration; `instance` is what the class's create function
 * returned; `args` holds `arg_count` borrowed values. Returns a new value,
 * which the host owns. Must not throw or unwind.
 */
typedef velto_value* (*velto_method_fn)(velto_object* object, void* method_data, void* instance,
                                        int arg_count, const velto_value* const* args);

/* Creates the plug-in side of a script object; the result is the instance. */
typedef void* (*velto_create_fn)(velto_object* object, void* class_data);
/* Destroys an instance made by the create function. */
typedef void (*velto_destroy_fn)(velto_object* object, void* class_data, void* instance);

typedef struct velto_method_attributes {
    velto_method_rpc_mode rpc_mode;
} velto_method_attributes;

typedef struct velto_instance_method {
    velto_method_fn method;
    void* method_data;                    /* owned by the host from registration on */
    void (*free_func)(void* method_data); /* how the host releases method_data */
} velto_instance_method;

typedef struct velto_host_api {
    uint32_t version; /* VELTO_ABI_VERSION of the host; always first */

    /* Memory shared by both sides. */
    void* (*alloc)(size_t size);
    void (*free)(void* ptr);

    /* Values. Strings hold bytes, meant as UTF-8 but kept as given. */
    velto_value* (*value_new_nil)(void);
    velto_value* (*value_new_bool)(int value);
    velto_value* (*value_new_int)(int64_t value);
    velto_value* (*value_new_string)(const char* bytes, size_t length);
    velto_value* (*value_new_array)(void);
    velto_value* (*value_new_dictionary)(void);
    velto_value* (*value_copy)(const velto_value* value);
    void (*value_destroy)(velto_value* value);
    velto_value_type (*value_type)(const velto_value* value);
    /* Total conversions: every type has a result (see the host's docs). */
    int (*value_as_bool)(const velto_value* value);
    int64_t (*value_as_int)(const velto_value* value);
    velto_value* (*value_as_string)(const velto_value* value);
    /* Borrowed bytes of a string value, valid while the value lives and is
       unchanged; NULL for other types. */
    const char* (*string_bytes)(const velto_value* value, size_t* length);

    int64_t (*array_size)(const velto_value* array);
    /* A copy of element `index`; nil when out of range or not an array. */
    velto_value* (*array_get)(const velto_value* array, int64_t index);
    /* Stores a copy of `element`; out-of-range indices are ignored. */
    void (*array_set)(velto_value* array, int64_t index, const velto_value* element);
    void (*array_push_back)(velto_value* array, const velto_value* element);

    /* A copy of the value at `key`; nil when missing. Keys keep insertion order. */
    velto_value* (*dictionary_get)(const velto_value* dictionary, const velto_value* key);
    void (*dictionary_set)(velto_value* dictionary, const velto_value* key,
                           const velto_value* value);

    /* Output panel. Texts are UTF-8; function and file may be NULL. */
    void (*print)(const velto_value* text);
    void (*print_warning)(const velto_value* description, const char* function, const char* file,
                          int line);
    void (*print_error)(const velto_value* description, const char* function, const char* file,
                        int line);

    /* Script classes and their methods. `library` is the handle given to
       velto_plugin_nativescript_init; names are copied by the host. */
    void (*register_class)(void* library, const char* name, const char* base,
                           velto_create_fn create, velto_destroy_fn destroy, void* class_data);
    void (*register_method)(void* library, const char* class_name, const char* method_name,
                            velto_method_attributes attributes, velto_instance_method method);

    /* EditorVCSInterface: the pop-up and the dictionary builders of `object`.
       Builders return a new dictionary owned by the caller. */
    void (*vcs_popup_error)(velto_object* object, const velto_value* text);
    velto_value* (*vcs_create_status_file)(velto_object* object, const velto_value* path,
                                           int64_t change_type, int64_t area);
    velto_value* (*vcs_create_diff_file)(velto_object* object, const velto_value* new_path,
                                         const velto_value* old_path);
    velto_value* (*vcs_create_diff_hunk)(velto_object* object, int64_t old_start, int64_t new_start,
                                         int64_t old_lines, int64_t new_lines);
    velto_value* (*vcs_create_diff_line)(velto_object* object, int64_t new_line, int64_t old_line,
                                         const velto_value* content, const velto_value* status);
    velto_value* (*vcs_create_commit)(velto_object* object, const velto_value* message,
                                      const velto_value* author, const velto_value* id,
                                      const velto_value* date);
    velto_value* (*vcs_add_line_diffs_into_diff_hunk)(velto_object* object, const velto_value* hunk,
                                                      const velto_value* lines);
    velto_value* (*vcs_add_diff_hunks_into_diff_file)(velto_object* object, const velto_value* file,
                                                      const velto_value* hunks);

    /* Files by project path ("res://..."). Refused paths fail quietly:
       file_exists answers 0, open returns non-zero, writes go nowhere. */
    velto_file* (*file_new)(void);
    void (*file_free)(velto_file* file);
    int (*file_exists)(velto_file* file, const velto_value* path);
    int (*file_open)(velto_file* file, const velto_value* path, int mode); /* 0 on success */
    void (*file_store_string)(velto_file* file, const velto_value* text);
    void (*file_close)(velto_file* file);
} velto_host_api;

/*
 * Entry points of a plug-in, in the order the host calls them.
 * velto_plugin_init: `api` stays valid until velto_plugin_terminate returns;
 *   returns 0 when the plug-in accepts the host's version.
 * velto_plugin_nativescript_init: registers the library's classes.
 * velto_plugin_terminate: after every instance is destroyed and every method
 *   record released; nothing of the plug-in runs afterwards.
 */
typedef int (*velto_plugin_init_fn)(const velto_host_api* api);
typedef void (*velto_plugin_nativescript_init_fn)(void* library);
typedef void (*velto_plugin_terminate_fn)(void);

#define VELTO_PLUGIN_INIT_SYMBOL "velto_plugin_init"
#define VELTO_PLUGIN_NATIVESCRIPT_INIT_SYMBOL "velto_plugin_nativescript_init"
#define VELTO_PLUGIN_TERMINATE_SYMBOL "velto_plugin_terminate"

/*
 * Optional fourth entry point, looked up without calling the others: what
 * the library is, one "name version" line for itself and one for each
 * library it carries, joined by '\n', e.g.
 * "velto-git-plugin 1.1.0\nlibgit2 1.9.0\nlibssh2 1.11.1". The text is static and valid
 * while the library is loaded. A plug-in without it loads all the same; its
 * version is then unknown. (An addition: VELTO_ABI_VERSION stays 1.)
 */
typedef const char* (*velto_plugin_version_fn)(void);

#define VELTO_PLUGIN_VERSION_SYMBOL "velto_plugin_version"

#ifdef __cplusplus
}
#endif

#endif /* VELTO_ABI_H */
