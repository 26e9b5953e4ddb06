"""The steps of the interruption sweeps' workflows, as script text for the
child interpreters that run them (tests/workflow/test_brannock_*.py): each
step stores its answer under its own name and leads to `then`; `H` is never
shown (it has no form, so it is submitted at once), and `C` ends the
workflow. A script adds its own steps and sets each step's `then`."""

STEPS = r'''
class Step(FormStep):
    store_as = "x"
    then = None
    def initial_value(self):
        return 1
    def to_ui(self, value):
        return {"step": type(self).__name__}
    def finalize_value(self, parameters):
        return UserData(parameters, lookup_str=self.store_as, ostrel_data_type=str), self.then
    def revert(self, _, produced):
        pass
    def cleanup(self, _, produced):
        pass

class A(Step):
    store_as = "a"
class H(Step):  # never shown: submitted at once
    store_as = "h"
    def initial_value(self):
        return None
class C(Step):
    store_as = "c"
    then = WorkflowResult({"done": True})
'''
