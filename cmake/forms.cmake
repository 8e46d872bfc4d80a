# What the build makes of app/forms.def, the one declaration of the forms
# and the events: the message table (FORMS_MESSAGES, a file), and the
# lists of the man page (FORMS_MAN_SYNOPSIS, FORMS_MAN_EVENTS) and of the
# Windows README (FORMS_TEXT_EVENTS), for configure_file. A row that is
# not of its shape fails the build rather than drop out of a list.
#
# include(cmake/forms.cmake) after setting `generated`, the folder of what
# the build makes.

set(forms_def ${CMAKE_CURRENT_SOURCE_DIR}/app/forms.def)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${forms_def})
file(STRINGS ${forms_def} forms_lines)

set(form_re "^FORM\\(([A-Za-z]+), ([A-Za-z]+), ARGS\\(([A-Za-z, ]*)\\), (true|false), \"([^\"]*)\", ([A-Za-z]+), ([A-Za-z]+)\\)$")
set(event_re "^(FRAMEWORK_)?EVENT\\(([A-Za-z]+), ([0-9]+), ([A-Z_]+), (Error|Warning), \"([^\"]*)\"\\)$")

# One line of the synopsis in troff: each <Argument> in italics, each
# /switch as --switch|/switch.
function(forms_man_line usage out)
  set(line ".B tarnivo\n")
  if(usage MATCHES " \\| ")
    string(REPLACE "-" "\\-" usage "${usage}")
    string(APPEND line ".B ${usage}\n")
  else()
    string(REPLACE " " ";" words "${usage}")
    foreach(word IN LISTS words)
      if(word MATCHES "^<(.*)>$")
        string(APPEND line ".I ${CMAKE_MATCH_1}\n")
      elseif(word MATCHES "^/(.*)$")
        string(APPEND line ".BR \\-\\-${CMAKE_MATCH_1} | /${CMAKE_MATCH_1}\n")
      else()
        message(FATAL_ERROR "app/forms.def: \"${word}\" of \"${usage}\" is neither a switch nor an <Argument>")
      endif()
    endforeach()
  endif()
  set(${out} "${line}" PARENT_SCOPE)
endfunction()

# `text` folded into lines of at most 67 columns, each line but the first
# after 5 spaces: beside a list's "  N  ".
function(forms_fold text out)
  string(REPLACE " " ";" words "${text}")
  set(folded "")
  set(line "")
  foreach(word IN LISTS words)
    string(LENGTH "${line} ${word}" length)
    if(line STREQUAL "")
      set(line "${word}")
    elseif(length GREATER 67)
      string(APPEND folded "${line}\n     ")
      set(line "${word}")
    else()
      string(APPEND line " ${word}")
    endif()
  endforeach()
  set(${out} "${folded}${line}" PARENT_SCOPE)
endfunction()

set(FORMS_MAN_SYNOPSIS "")
set(events "")
foreach(line IN LISTS forms_lines)
  if(line MATCHES "^FORM\\(")
    if(NOT line MATCHES "${form_re}")
      message(FATAL_ERROR "app/forms.def: a FORM row not of its shape: ${line}")
    endif()
    set(usage "${CMAKE_MATCH_5}")
    set(prefixed "${CMAKE_MATCH_4}")
    if(usage STREQUAL "")
      continue()
    endif()
    set(usages "${usage}")
    if(prefixed STREQUAL "true")
      list(APPEND usages "/check ${usage}" "/keep <KeptFile> ${usage}")
    endif()
    foreach(one IN LISTS usages)
      forms_man_line("${one}" troff)
      if(NOT FORMS_MAN_SYNOPSIS STREQUAL "")
        string(APPEND FORMS_MAN_SYNOPSIS ".br\n")
      endif()
      string(APPEND FORMS_MAN_SYNOPSIS "${troff}")
    endforeach()
  elseif(line MATCHES "^(FRAMEWORK_)?EVENT\\(")
    if(NOT line MATCHES "${event_re}")
      message(FATAL_ERROR "app/forms.def: an EVENT row not of its shape: ${line}")
    endif()
    # Sorted by Event ID: padded to sort as numbers.
    string(LENGTH "${CMAKE_MATCH_3}" digits)
    math(EXPR zeros "5 - ${digits}")
    string(REPEAT "0" ${zeros} pad)
    list(APPEND events "${pad}${CMAKE_MATCH_3}|${CMAKE_MATCH_4}|${CMAKE_MATCH_5}|${CMAKE_MATCH_6}")
  endif()
endforeach()
string(REGEX REPLACE "\n$" "" FORMS_MAN_SYNOPSIS "${FORMS_MAN_SYNOPSIS}")
list(SORT events)

set(messages_mc [=[
;// The events Tarnivo.exe reports to the Application log, made by the
;// build from app/forms.def: an error for each kind of failure, and one
;// warning. Each description is the reason line alone, as standard error
;// gets it (%0: no line end after it).
MessageIdTypedef=DWORD
SeverityNames=(Warning=0x2:STATUS_SEVERITY_WARNING
               Error=0x3:STATUS_SEVERITY_ERROR)
FacilityNames=(Application=0x0:FACILITY_TARNIVO)
LanguageNames=(German=0x407:MSG00407)
LanguageNames=(English=0x409:MSG00409)
]=])
set(FORMS_MAN_EVENTS "")
set(FORMS_TEXT_EVENTS "")
set(seen_ids "")
foreach(event IN LISTS events)
  string(REPLACE "|" ";" fields "${event}")
  list(GET fields 0 padded)
  list(GET fields 1 message)
  list(GET fields 2 severity)
  list(GET fields 3 what)
  math(EXPR id "${padded}")
  if(id IN_LIST seen_ids)
    message(FATAL_ERROR "app/forms.def: Event ID ${id} is given twice")
  endif()
  list(APPEND seen_ids ${id})
  string(APPEND messages_mc "\nMessageId=${id}\nSeverity=${severity}\nFacility=Application\nSymbolicName=${message}\n"
                            "Language=German\n%1%0\n.\nLanguage=English\n%1%0\n.\n")
  if(NOT FORMS_MAN_EVENTS STREQUAL "")
    string(APPEND FORMS_MAN_EVENTS "\n")
    string(APPEND FORMS_TEXT_EVENTS "\n")
  endif()
  string(APPEND FORMS_MAN_EVENTS ".TP\n.B ${id}\n${what}")
  forms_fold("${what}" folded)
  if(id LESS 10)
    string(APPEND FORMS_TEXT_EVENTS "  ${id}  ${folded}")
  else()
    string(APPEND FORMS_TEXT_EVENTS " ${id}  ${folded}")
  endif()
endforeach()
set(FORMS_MESSAGES ${generated}/messages.mc)
file(CONFIGURE OUTPUT ${FORMS_MESSAGES} CONTENT "${messages_mc}" @ONLY)
