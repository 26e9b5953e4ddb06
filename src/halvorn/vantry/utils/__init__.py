"""Instance and subclass tests, and the step-function workflow builder.

Modules:

- `utils` (Python): `is_instance_of` and `is_subclass_of`, the instance and
  subclass tests that count classes registered with `OstrelData` and
  understand parametrised classes.
- `tillery` (native): declaring a workflow as decorated step functions of an
  owner class (`workflow`, `ActionWorkflowBuilder`, `get_workflows`), with
  markers for inputs to store on the final submit (`Store`, `StoreMeta`,
  `store`, `set_path`) and `FactOutput` for steps that push facts of their
  own.
"""
