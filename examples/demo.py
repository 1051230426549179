"""A short tour of quorb: what the module offers, end to end."""
import quorb


def show_module():
    print(f"quorb {quorb.__version__}")
    print(f"{len(quorb.__all__)} public names:")
    for name in quorb.__all__:
        print(f"  {name}")


if __name__ == "__main__":
    show_module()
